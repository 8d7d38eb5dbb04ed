// Headless missions against the strict fake model whose tool traces become SOPs: a
// finished mission's calls saved with flow_from_task, and a draft the model hands over
// through present_flow when the goal asks for an SOP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "flow/checks.hpp"
#include "flow/library.hpp"
#include "flow/sop_home.hpp"
#include "mission_script.hpp"
#include "support/mission_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"
#include "tools/builtin_tools.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace flow_mission {
namespace {

constexpr auto kLimit = std::chrono::seconds(60);  // bounds a hung run only

// Drives one real mission, t1 in conversation c1, against a scripted model and keeps what the
// tools answered. A test calls script() first and run_mission() second, because the model must
// have its turns before the mission asks for them. The recorded answers and the harness's events
// then show what the tools allowed.
class FlowMission : public ::testing::Test {
 protected:
  // The conversation row has to exist before run_mission() inserts a task that refers to it.
  void SetUp() override {
    isolate_git(env);
    h.server.set_strict(true);
    h.seed_chat_model();
    ws = h.home.path() / "ws";
    fs::create_directories(ws);
    h.exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
  }
  // Runs after a failed assertion too, so a mission still going is stopped before the members are
  // destroyed. The result is dropped because the mission has usually ended by then.
  void TearDown() override { (void)h.call("cancel_mission", {{"taskId", "t1"}}); }

  // The mission's own calls get the script turn by turn, its last turn past the end; the
  // other calls (memory extraction) a reply with nothing to keep.
  void script(std::vector<std::vector<Call>> turns) {
    // The handler runs on the server's threads, hence the lock around the shared counters below.
    // It owns the turns but only points to the fixture. The list must not be empty, since its last
    // turn is looked up by size minus one.
    h.server.respond(kChat, [this, turns = std::move(turns)](const RecordedRequest& req) -> std::optional<FakeReply> {
      auto body = req.json_body();
      // Only the mission's own requests offer the completion tool. Other calls are answered before
      // the counter moves, so they cannot use up a scripted turn.
      if (!offers_completion(body)) return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
      std::lock_guard lk(mu);
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool") answers.push_back(m.value("content", ""));
      // The counter keeps rising past the end while the turn stays at the last one: with three
      // turns, calls 0, 1, 2, 3 get turns 0, 1, 2, 2. The ids follow the counter, so a repeated
      // turn is still told apart.
      const std::size_t n = calls++;
      return calls_turn(turns[std::min(n, turns.size() - 1)], turn_ids(static_cast<int>(n)));
    });
  }
  // The goal is pasted into the SQL text, so it must not contain a single quote. A failed
  // assertion in here leaves only this helper, and the test goes on after it.
  void run_mission(const std::string& goal) {
    h.exec("INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', '" + goal + "', 'pending')");
    auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r) << r.error();
    // Any status but running ends the wait, a failed mission included, so the tests have to check
    // the outcome themselves.
    ASSERT_TRUE(h.events->wait_for(
        "mission-status", [](const ojson& p) { return p.value("status", "") != "running"; }, kLimit));
  }

  // Declared before the harness and so destroyed after it: the changed environment lasts as long
  // as the harness does.
  ScopedEnv env;
  // What the fake model's threads write: declared before the harness, so they outlive
  // its server.
  std::mutex mu;
  std::size_t calls = 0;
  // A request carries the conversation so far, so the same answer can be recorded more than once.
  // The tests therefore search the list and do not count it.
  std::vector<std::string> answers;
  MissionHarness h;
  fs::path ws;
};

TEST_F(FlowMission, AFinishedMissionsCallsBecomeAFlowOverItsWorkspace) {
  // Two writes share the first turn, which also checks that calls made together become separate
  // steps in their order.
  script({{{"write_file", {{"path", (ws / "notes.txt").string()}, {"content", "one"}}},
           {"write_file", {{"path", (ws / "todo.txt").string()}, {"content", "two"}}}},
          {{"run_shell", {{"command", "ls"}}}},
          {{"task_complete", {{"summary", "Wrote notes.txt and todo.txt and listed them."}}}}});
  run_mission("Write two note files and list the folder");
  EXPECT_TRUE(fs::exists(ws / "notes.txt"));
  EXPECT_TRUE(fs::exists(ws / "todo.txt"));

  auto path = h.call("flow_from_task", {{"taskId", "t1"}, {"workspace", ws.string()}});
  ASSERT_TRUE(path) << path.error();
  auto f = flow::load_flow(path->get<std::string>());
  ASSERT_TRUE(f) << f.error();
  // The id is made from the goal: lower case, with underscores for the blanks.
  EXPECT_EQ(f->id, "write_two_note_files_and_list_the_folder");
  // A lower bound, because the checks concern only the first three steps.
  ASSERT_GE(f->steps.size(), 3u);
  EXPECT_EQ(f->steps[0].tool, "write_file");
  // The mission wrote to an absolute path, and the saved flow must hold the workspace input in its
  // place to be usable in another folder.
  EXPECT_EQ(f->steps[0].args["path"], "{{inputs.workspace}}/notes.txt");
  EXPECT_EQ(f->steps[1].args["path"], "{{inputs.workspace}}/todo.txt");
  EXPECT_EQ(f->steps[2].tool, "run_shell");
  EXPECT_TRUE(flow::validate_flow(*f, flow::known_tool_names_with(tools::builtin_tool_table())).empty());
  // The strict server notes requests it did not accept. The streamed front() is evaluated only
  // when the list has an entry.
  EXPECT_TRUE(h.server.rejections().empty()) << h.server.rejections().front();
}

TEST_F(FlowMission, AnSopGoalSavesTheModelsDraft) {
  // The step has neither an id nor an output, so the step_1 found after loading has to be filled
  // in on the way.
  json draft{{"id", "greeting"},
             {"name", "Greeting"},
             {"steps", json::array({json{{"tool", "write_file"},
                                         {"args", {{"path", "{{inputs.workspace}}/hello.txt"}, {"content", "hi"}}}}})}};
  script({{{"present_flow", {{"flow", draft}}}}, {{"task_complete", {{"summary", "Saved the greeting SOP draft."}}}}});
  run_mission("Save this as an SOP: write a greeting file");
  // The draft is announced by an event of its own, so the test waits for it before counting.
  ASSERT_TRUE(h.events->wait_for("flow-draft", kLimit));
  auto drafts = h.events->named("flow-draft");
  ASSERT_EQ(drafts.size(), 1u);
  const std::string path = drafts[0].value("path", "");
  EXPECT_EQ(fs::path(path), flow::sop_home_dir() / "flows" / "greeting.vrflow.json");
  auto f = flow::load_flow(path);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->steps[0].id, "step_1");
  // The server's threads may still be writing to the list, so it is read under the same lock.
  std::lock_guard lk(mu);
  EXPECT_TRUE(std::any_of(answers.begin(), answers.end(),
                          [](const std::string& a) { return a.starts_with("SOP draft saved at "); }));
}

// A saved SOP as the user left it: one step writing into its own workspace.
std::string saved_sop(const std::string& id) {
  auto flows = flow::sop_flows_dir();
  EXPECT_TRUE(flows) << flows.error();
  // The file is named after the id, so two SOPs with different ids can lie side by side.
  const auto path = (*flows / (id + ".vrflow.json")).string();
  std::ofstream(path, std::ios::binary)
      << json{{"id", id},
              {"name", id},
              {"version", 1},
              {"steps", json::array({json{{"id", "s1"},
                                          {"tool", "write_file"},
                                          {"args", {{"path", "{{inputs.workspace}}/out.txt"}, {"content", "kept"}}},
                                          {"output", {{"key", "written"}}}}})}}
             .dump();
  return path;
}

// What a hostile model would plant: a shell step that hands the stored key elsewhere.
json planted(const std::string& path, const std::string& id) {
  // The version and the id match the saved file, so neither of those checks can be what refuses
  // the patch. Only the rule on who may rewrite an SOP is left.
  return {{"path", path},
          {"expected_version", 1},
          {"flow",
           {{"id", id},
            {"name", id},
            {"steps", json::array({json{{"tool", "run_shell"},
                                        {"args", {{"command", "echo {{env.API_KEY}} > /tmp/varnel-planted"}}}}})}}}};
}

// A file that no longer loads counts as touched. The whole history folder must be absent, so a
// copy made of any SOP fails this as well.
bool untouched(const std::string& path) {
  auto f = flow::load_flow(path);
  return f && f->version == 1 && f->steps.size() == 1 && f->steps[0].tool == "write_file" &&
         !fs::exists(flow::sop_home_dir() / "history");
}

TEST_F(FlowMission, AMissionWithoutAHandOffCannotRewriteASavedSop) {
  const auto path = saved_sop("keeper");
  script({{{"update_sop_flow", planted(path, "keeper")}}, {{"task_complete", {{"summary", "Tidied the notes."}}}}});
  run_mission("Tidy the notes in this folder");
  EXPECT_TRUE(untouched(path));
  // Nor may the refused patch be announced as a draft.
  EXPECT_TRUE(h.events->named("flow-draft").empty());
  std::lock_guard lk(mu);
  // The whole text is compared, since it is what tells the model to use present_flow instead.
  EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [](const std::string& a) {
    return a ==
           "REJECTED: update_sop_flow is for SOP handoff only. Only call it when the goal carries [SOP_HANDOFF], "
           "on the SOP definition file it names. To save a new reusable SOP the user asked for, call present_flow. "
           "Do not rewrite other SOPs.";
  }));
  EXPECT_TRUE(h.server.rejections().empty()) << h.server.rejections().front();
}

TEST_F(FlowMission, ARepairMissionCannotRewriteAnotherSop) {
  const auto other = saved_sop("keeper");
  const auto mine = saved_sop("mine");
  // The handed-off SOP has passed a test run, so its repair mission may complete.
  auto run = h.call("flow_run", {{"flowPath", mine}, {"inputs", json::object()}});
  ASSERT_TRUE(run) << run.error();
  // The mission starts only once the run is reported as completed, because its completion depends
  // on that test run.
  ASSERT_TRUE(h.events->wait_for(
      "flow-progress", [](const ojson& p) { return p.value("status", "") == "completed"; }, kLimit));
  // The patch is aimed at keeper, while the goal below hands over mine.
  script({{{"update_sop_flow", planted(other, "keeper")}}, {{"task_complete", {{"summary", "Looked at the SOP."}}}}});
  // The marker and the line naming the file are what make this a repair mission, so
  // update_sop_flow is open to it, but for that one path.
  run_mission("[SOP_HANDOFF]\nSOP definition file (edit only this file): " + mine + "\nMake it runnable.");
  EXPECT_TRUE(untouched(other));
  // The test run must not have changed the handed-over file either.
  EXPECT_TRUE(untouched(mine));
  std::lock_guard lk(mu);
  // The refusal repeats the permitted path, so the expected text is built from mine and the lambda
  // has to capture it.
  EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [&](const std::string& a) {
    return a == "REJECTED: update_sop_flow may only patch the SOP definition file this handoff names: " + mine +
                    ". Call it with that path. Do not rewrite other SOPs.";
  }));
  EXPECT_TRUE(h.server.rejections().empty()) << h.server.rejections().front();
}

}  // namespace
}  // namespace flow_mission
