// A blocked SOP repaired through its repair mission: the hand-off goal and session come
// over the dispatcher, the mission runs against the strict fake model, and the model
// patches the SOP in place, is refused a stale patch and may complete only once the
// patched definition has a completed run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    std::ofstream(path, std::ios::binary) << json{{"id", "repair_me"}, {"name", "Repair me"}, {"version", 1},
                                                  {"steps", writes("v1")}}.dump();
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

  std::string text(const std::string& sql) {
    auto g = h.db().lock();
    if (!g) return "<lock>";
    auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.text(0); });
    return r ? *r : "<" + r.error() + ">";
  }

  ScopedEnv env;
  // Before the harness, so the server's thread stops before they end.
  std::mutex mu;
  std::vector<std::string> answers;  // the tool answers the mission's calls carried
  std::size_t calls = 0;
  std::string run_between;  // the status of the test run made between two replies
  std::string path, task_id, last_run;
  fs::path out;
  MissionHarness h;
};

TEST_F(RepairMission, PatchInPlaceThenCompleteOnlyAfterATestRunOfThePatch) {
  // The first definition has passed, which the patched one does not inherit.
  ASSERT_EQ(test_run(), "completed");
  ASSERT_EQ(read(out), "v1");

  auto goal = h.call("flow_handoff_goal", {{"flowPath", path}, {"runId", nullptr}, {"stepId", nullptr}});
  ASSERT_TRUE(goal) << goal.error();
  auto session = h.call("flow_repair_session", {{"flowPath", path}});
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)["is_new"].get<bool>());
  task_id = (*session)["task_id"].get<std::string>();
  const std::string convo = (*session)["conversation_id"].get<std::string>();
  const std::string goal_text = (*goal)["goal"].get<std::string>();
  ASSERT_NE(goal_text.find("current version=1\nSOP definition file (edit only this file): " + path + "\n"),
            std::string::npos);

  const json done{{"summary", "Patched the SOP."}};
  const std::vector<std::vector<Call>> turns = {
      {{"update_sop_flow", patch(1)}},
      {{"update_sop_flow", patch(1)}, {"task_complete", done}},  // the same read again: stale now
      {{"task_complete", done}},
  };
  h.server.respond(kChat, [this, turns](const RecordedRequest& req) -> std::optional<FakeReply> {
    auto body = req.json_body();
    if (!offers_completion(body)) return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
    std::lock_guard lk(mu);
    answers.clear();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") answers.push_back(m.value("content", ""));
    const std::size_t n = calls++;
    // The user's test run of the patch, between the refused and the accepted completion.
    if (n == 2) run_between = test_run();
    return calls_turn(static_cast<int>(n), turns[std::min(n, turns.size() - 1)]);
  });

  h.exec("INSERT INTO conversations (id, title) VALUES (" + sql_text(convo) + ", 'Repair me · Repair')");
  h.exec("INSERT INTO tasks (id, conversation_id, goal, status) VALUES (" + sql_text(task_id) + ", " +
         sql_text(convo) + ", " + sql_text(goal_text) + ", 'pending')");
  auto started = h.call("start_mission", {{"taskId", task_id},
                                          {"workspaceDir", (*goal)["sop_workspace"].get<std::string>()},
                                          {"interactionMode", "agent"}});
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
  for (const auto& e : fs::directory_iterator(flow::sop_home_dir() / "history" / "repair_me")) copies.push_back(e.path());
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

  std::lock_guard lk(mu);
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
  const std::string saved = "🔧 Existing SOP updated in place.\n" + path;
  EXPECT_EQ(text("SELECT role FROM messages WHERE conversation_id = " + sql_text(convo) +
                 " AND content = " + sql_text(saved)),
            "system");
  EXPECT_EQ(text("SELECT role FROM messages WHERE conversation_id = " + sql_text(convo) +
                 " AND content = 'SOP patch ready — waiting for explicit Test run.'"),
            "system");
  EXPECT_EQ(text("SELECT detail FROM flow_event_log WHERE kind = 'build' AND message = 'Agent patched SOP v2 in place'"),
            "task_id=" + task_id + "; path=" + path);
  // The next hand-off of this SOP continues the same mission, which knows the latest run.
  auto again = h.call("flow_repair_session", {{"flowPath", path}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE((*again)["is_new"].get<bool>());
  EXPECT_EQ((*again)["task_id"], task_id);
  EXPECT_EQ((*again)["last_run_id"], last_run);
  EXPECT_TRUE(h.server.rejections().empty()) << h.server.rejections().front();
}

}  // namespace
}  // namespace repair_mission
