// A blocked SOP repaired through its repair mission: the hand-off goal and session come
// over the dispatcher, the mission runs against the strict fake model, and the model
// patches the SOP in place, is refused a stale patch and may complete only once the
// patched definition has a completed run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "flow/sop_home.hpp"
#include "mission_script.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "support/mission_harness.hpp"
#include "support/scoped_env.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace repair_mission {
namespace {

using flow_mission::Call;
using flow_mission::calls_turn;
using flow_mission::offers_completion;
using flow_mission::turn_ids;

constexpr auto kWait = std::chrono::seconds(60);  // bounds a hung run only

std::string sql_text(std::string s) {
  for (std::size_t i = 0; (i = s.find('\'', i)) != std::string::npos; i += 2) s.insert(i, 1, '\'');
  return "'" + s + "'";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RepairMission : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_git(env);
    h.server.set_strict(true);
    h.seed_chat_model();
    auto flows = flow::sop_flows_dir();
    ASSERT_TRUE(flows) << flows.error();
    path = (*flows / "repair_me.vrflow.json").string();
    auto work = flow::sop_workspace_dir("repair_me");
    ASSERT_TRUE(work) << work.error();
    out = *work / "out.txt";
    std::ofstream(path, std::ios::binary)
        << json{{"id", "repair_me"}, {"name", "Repair me"}, {"version", 1}, {"steps", writes("v1")}}.dump();
  }
  void TearDown() override {
    if (!task_id.empty()) (void)h.call("cancel_mission", {{"taskId", task_id}});
  }

  json writes(const std::string& text) const {
    return json::array({json{{"id", "s1"},
                             {"label", "Write"},
                             {"tool", "write_file"},
                             {"args", {{"path", out.string()}, {"content", text}}},
                             {"output", {{"key", "s1_out"}}}}});
  }
  json patch(std::uint32_t expected) const {
    return json{{"path", path},
                {"expected_version", expected},
                {"flow", {{"id", "repair_me"}, {"name", "Repair me"}, {"steps", writes("v2")}}}};
  }
  // A test run of the SOP as it now stands, over the dispatcher; its final status.
  std::string test_run() {
    auto r = h.call("flow_run", {{"flowPath", path}, {"inputs", json::object()}});
    if (!r) return r.error();
    const std::string id = (*r).value("id", "");
    last_run = id;
    std::string status;
    h.events->wait_for(
        "flow-progress",
        [&](const ojson& p) {
          if (p.value("run_id", "") != id || p.value("status", "") == "running") return false;
          status = p.value("status", "");
          return true;
        },
        kWait);
    return status;
  }

  // The mission's n-th model call gets replies[n] (the last one past the end) and the
  // answers it carries are kept; the side calls get a reply with nothing to keep.
  void serve(std::vector<std::function<FakeReply()>> replies) {
    h.server.respond(kChat,
                     [this, replies = std::move(replies)](const RecordedRequest& req) -> std::optional<FakeReply> {
                       auto body = req.json_body();
                       if (!offers_completion(body))
                         return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
                       std::lock_guard lk(mu);
                       answers.clear();
                       for (const auto& m : body["messages"])
                         if (m.value("role", "") == "tool") answers.push_back(m.value("content", ""));
                       const std::size_t n = calls++;
                       return replies[std::min(n, replies.size() - 1)]();
                     });
  }
  static std::function<FakeReply()> turn(int n, std::vector<Call> calls) {
    return [n, calls = std::move(calls)] { return calls_turn(calls, turn_ids(n)); };
  }
  // The hand-off the front end makes: the goal, then the session it goes to.
  void hand_off(const std::optional<std::string>& run_id) {
    auto g = h.call("flow_handoff_goal",
                    {{"flowPath", path}, {"runId", run_id ? json(*run_id) : json()}, {"stepId", nullptr}});
    ASSERT_TRUE(g) << g.error();
    auto s = h.call("flow_repair_session", {{"flowPath", path}});
    ASSERT_TRUE(s) << s.error();
    goal = (*g)["goal"].get<std::string>();
    sop_workspace = (*g)["sop_workspace"].get<std::string>();
    is_new = (*s)["is_new"].get<bool>();
    EXPECT_TRUE(task_id.empty() || task_id == (*s)["task_id"].get<std::string>()) << "a second session for one SOP";
    task_id = (*s)["task_id"].get<std::string>();
    convo = (*s)["conversation_id"].get<std::string>();
    last_run_seen = (*s)["last_run_id"].is_null() ? "" : (*s)["last_run_id"].get<std::string>();
  }
  // The task and conversation the front end creates for a new session.
  void create_task(const std::string& status) {
    h.exec("INSERT INTO conversations (id, title) VALUES (" + sql_text(convo) + ", 'Repair me · Repair')");
    h.exec("INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES (" + sql_text(task_id) + ", " +
           sql_text(convo) + ", " + sql_text(goal) + ", " + sql_text(status) + ", " + sql_text(sop_workspace) + ")");
  }
  std::vector<std::string> seen_answers() {
    std::lock_guard lk(mu);
    return answers;
  }
  std::string saved_role(const std::string& content) {
    return text("SELECT role FROM messages WHERE conversation_id = " + sql_text(convo) +
                " AND content = " + sql_text(content));
  }

  std::string text(const std::string& sql) {
    auto g = h.db().lock();
    if (!g) return "<lock>";
    auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.text(0); });
    return r ? *r : "<" + r.error() + ">";
  }

  ScopedEnv env;
  // Declared before the harness: they outlive the server thread that writes them.
  std::mutex mu;
  std::vector<std::string> answers;  // the tool answers the mission's calls carried
  std::size_t calls = 0;
  std::string run_between;  // the status of the test run made between two replies
  std::string path, task_id, convo, goal, sop_workspace, last_run, last_run_seen;
  bool is_new = false;
  fs::path out;
  MissionHarness h;
};

TEST_F(RepairMission, PatchInPlaceThenCompleteOnlyAfterATestRunOfThePatch) {
  // The first definition has passed, which the patched one does not inherit.
  ASSERT_EQ(test_run(), "completed");
  ASSERT_EQ(read(out), "v1");

  hand_off(std::nullopt);
  ASSERT_TRUE(is_new);
  ASSERT_NE(goal.find("current version=1\nSOP definition file (edit only this file): " + path + "\n"),
            std::string::npos);

  const json done{{"summary", "Patched the SOP."}};
  serve({turn(0, {{"update_sop_flow", patch(1)}}),
         turn(1, {{"update_sop_flow", patch(1)}, {"task_complete", done}}),  // the same read again: stale now
         [this, done] {
           // The user's test run of the patch, between the refused and the accepted completion.
           run_between = test_run();
           return calls_turn({{"task_complete", done}}, turn_ids(2));
         }});
  create_task("pending");
  auto started =
      h.call("start_mission", {{"taskId", task_id}, {"workspaceDir", sop_workspace}, {"interactionMode", "agent"}});
  ASSERT_TRUE(started) << started.error();
  std::string ended;
  ASSERT_TRUE(h.events->wait_for(
      "mission-status",
      [&](const ojson& p) {
        if (p.value("status", "") == "running") return false;
        ended = p.value("message", "");
        return true;
      },
      kWait));
  EXPECT_EQ(ended, "Mission completed. Continue iterating.");
  EXPECT_EQ(run_between, "completed");
  EXPECT_EQ(read(out), "v2");

  // The file moved one version on, the old text kept in the history folder.
  auto patched = flow::load_flow(path);
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->version, 2u);
  EXPECT_EQ(patched->id, "repair_me");
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(flow::sop_home_dir() / "history" / "repair_me"))
    copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].filename().string().starts_with("v1-")) << copies[0];
  auto old = flow::load_flow(copies[0].string());
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->version, 1u);
  EXPECT_EQ(old->steps[0].args["content"], "v1");

  auto drafts = h.events->named("flow-draft");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].value("task_id", ""), task_id);
  EXPECT_EQ(drafts[0].value("path", ""), path);
  EXPECT_EQ(drafts[0].value("force_reload", false), true);

  const auto answers = seen_answers();
  ASSERT_EQ(answers.size(), 3u);  // the last request carries every answer so far
  EXPECT_EQ(answers[0], "Updated existing SOP at " + path +
                            ". Tell the user to review the canvas and click Run / Resume. Do not create a new SOP.");
  EXPECT_EQ(answers[1],
            "REJECTED: could not update SOP.\nSOP changed since this repair started (expected version 1, current 2). "
            "Reload it before patching.\nKeep the same id and path; fix the VrFlow and call update_sop_flow again.");
  EXPECT_EQ(answers[2],
            "WAITING_FOR_TEST: the current SOP definition has not passed a full test run. Do not auto-run it. Tell the "
            "user the patch is ready and wait for them to click Test run; any failure will return to this same "
            "conversation.");
  EXPECT_EQ(saved_role("🔧 Existing SOP updated in place.\n" + path), "system");
  EXPECT_EQ(saved_role("SOP patch ready — waiting for explicit Test run."), "system");
  EXPECT_EQ(
      text("SELECT detail FROM flow_event_log WHERE kind = 'build' AND message = 'Agent patched SOP v2 in place'"),
      "task_id=" + task_id + "; path=" + path);
  // The next hand-off of this SOP continues the same mission, which knows the latest run.
  hand_off(last_run);
  EXPECT_FALSE(is_new);
  EXPECT_EQ(last_run_seen, last_run);
  EXPECT_TRUE(h.server.rejections().empty()) << h.server.rejections().front();
}

// A later hand-off goes to the existing session as a follow-up message of its mission:
// the follow-up turn patches and is held at the test-run gate the same way.
TEST_F(RepairMission, LaterHandOffsReachTheMissionAsFollowups) {
  hand_off(std::nullopt);
  create_task("completed");  // the session's first mission has ended
  auto idle_with = [&](const std::string& message) {
    return h.events->wait_for(
        "task-update",
        [&](const ojson& p) { return p.value("status", "") == "idle" && p.value("message", "") == message; }, kWait);
  };
  const json summary{{"summary", "Patched the SOP."}};
  serve({turn(0, {{"update_sop_flow", patch(1)}}), turn(1, {{"task_complete", summary}}),
         [] { return text_turn("The patch is ready. Please confirm once you have clicked Test run."); },
         turn(3, {{"task_complete", summary}})});
  auto sent = h.call("send_mission_message", {{"taskId", task_id}, {"content", goal}, {"mode", "agent"}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(idle_with("📋 Waiting for your input."));
  auto answers = seen_answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("Updated existing SOP at " + path + ". ")) << answers[0];
  EXPECT_TRUE(answers[1].starts_with("WAITING_FOR_TEST: ")) << answers[1];

  ASSERT_EQ(test_run(), "completed");
  hand_off(last_run);
  EXPECT_FALSE(is_new);
  ASSERT_NE(goal.find("current version=2\n"), std::string::npos);
  sent = h.call("send_mission_message",
                {{"taskId", task_id}, {"content", goal + "\n\nTest run completed."}, {"mode", "agent"}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(idle_with("✅ Follow-up completed."));
  EXPECT_EQ(saved_role("🔧 Existing SOP updated in place.\n" + path), "system");
  EXPECT_EQ(read(out), "v2");
  EXPECT_TRUE(h.server.rejections().empty()) << h.server.rejections().front();
}

}  // namespace
}  // namespace repair_mission
