// The gates a mission waits at, driven as the front end drives them: a mission started
// over the dispatcher, a round that stops for the user (a presented Task Tree, or the
// workspace question after writes outside the workspace), and the user's answer through
// the mission and Task Tree commands. The fake server is strict, so every request a gate
// lets through must be well formed.
#include "agent/approval_gate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

// A plan presented (a new cluster beside the nodes a task has): the round stops for the
// tree's approval.
FakeReply presents_a_tree(bool beside_nodes = false) {
  json args{{"nodes", json::array({json{{"id", "n1"}, {"label", "Draft the notes"}},
                                   json{{"id", "n2"}, {"label", "Write the notes file"}, {"parent_id", "n1"}}})}};
  if (beside_nodes) args["mode"] = "spawn_cluster";
  return calls_turn({{"present_deconstruction", args}});
}
// Two writes outside the workspace: the round asks the user to rebind or stay.
FakeReply asks_the_user() {
  return calls_turn({{"write_file", {{"path", "../x.txt"}, {"content", "x"}}},
                     {"write_file", {{"path", "../y.txt"}, {"content", "y"}}}});
}
FakeReply completes() { return calls_turn({{"task_complete", {{"summary", "Done."}}}}); }

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"VR_HEADLESS", "VR_HEADLESS_AUTO_APPROVE", "VR_TREE_APPROVAL_TIMEOUT_SECS", "VR_TREE_CAREFUL_AUTO"})
      ::unsetenv(v);
    h = std::make_unique<MissionHarness>();
    ws = h->strict_workspace();
  }
  void TearDown() override {
    (void)h->call("cancel_mission", {{"taskId", "t1"}});
    ::unsetenv("VR_HEADLESS");
    ::unsetenv("VR_TREE_APPROVAL_TIMEOUT_SECS");
  }
  void add_task(const std::string& mode = "standard") {
    h->exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
    h->exec(
        "INSERT INTO tasks (id, conversation_id, goal, status, mode, workspace_dir) VALUES ('t1', 'c1', "
        "'Plan first, then write the notes file', 'pending', '" +
        mode + "', '" + ws.string() + "')");
  }
  void start(const std::string& mode = "standard") {
    if (task_status().empty()) add_task(mode);
    auto r = h->call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r) << r.error();
  }
  std::size_t status_events(const std::string& status) {
    std::size_t n = 0;
    for (const auto& p : h->events->named("task-update"))
      if (p.size() == 2 && p.value("status", "") == status && p.value("task_id", "") == "t1") ++n;
    return n;
  }
  // The tree's gate announces "clarifying" as its wait begins.
  bool gate_waiting() {
    return eventually([&] { return status_events("clarifying") >= 1; }, std::chrono::seconds(60));
  }
  // The run is over once the call after the gate was made and the task went idle.
  bool ended() {
    return eventually([&] { return h->server.requests_to(kChat).size() >= 2 && task_status() == "idle"; },
                      std::chrono::seconds(60));
  }
  std::string task_status() {
    auto g = h->db().lock();
    auto r = g->conn().query_one("SELECT status FROM tasks WHERE id = 't1'", {},
                                 [](const store::Row& row) { return row.text(0); });
    return r ? *r : "";
  }
  std::vector<std::string> system_notes() {
    auto g = h->db().lock();
    auto r = g->conn().query_list(
        "SELECT content FROM messages WHERE conversation_id = 'c1' AND role = 'system' ORDER BY id", {},
        [](const store::Row& row) { return row.text(0); });
    return r ? *r : std::vector<std::string>{};
  }
  bool noted(const std::string& text) {
    auto n = system_notes();
    return std::find(n.begin(), n.end(), text) != n.end();
  }
  // The user messages of the request after the gate.
  std::vector<std::string> user_messages_after_gate() {
    auto reqs = h->server.requests_to(kChat);
    std::vector<std::string> out;
    if (reqs.size() < 2) return out;
    const json body = reqs[1].json_body();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user" && m["content"].is_string()) out.push_back(m["content"]);
    return out;
  }
  bool told(const std::string& text) {
    auto u = user_messages_after_gate();
    return std::find(u.begin(), u.end(), text) != u.end();
  }
  void reply(const std::string& text) {
    auto r = h->call("send_mission_message", {{"taskId", "t1"}, {"content", text}, {"mode", "agent"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["delivered"], true);
  }

  std::unique_ptr<MissionHarness> h;
  fs::path ws;
};

}  // namespace

TEST(GateWords, ApprovalRepliesAndTimeLimit) {
  for (std::string yes : {"go", " OK ", "Yes", "好", "开始执行", "please START EXECUTION now", "\u3000approve\n"})
    EXPECT_TRUE(agent::is_approval_reply(yes)) << yes;
  for (std::string no : {"gogo", "okay then", "yes please", "start executing", ""})
    EXPECT_FALSE(agent::is_approval_reply(no)) << no;
  for (auto [value, secs] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"30", 30}, {"+7", 7}, {"0", 90}, {"abc", 90}, {"-5", 90}, {"12s", 90}, {"", 90}}) {
    ::setenv("VR_TREE_APPROVAL_TIMEOUT_SECS", value, 1);
    EXPECT_EQ(agent::tree_approval_timeout_secs(), secs) << value;
  }
  ::unsetenv("VR_TREE_APPROVAL_TIMEOUT_SECS");
  EXPECT_EQ(agent::tree_approval_timeout_secs(), 90u);
}

TEST_F(Gate, ApprovalWordInTheChatResumesTheSameTurn) {
  h->server.script(kChat, presents_a_tree());
  h->server.script(kChat, completes());
  start();
  ASSERT_TRUE(gate_waiting());
  EXPECT_EQ(h->server.requests_to(kChat).size(), 1u);
  reply("  Start Execution ");
  ASSERT_TRUE(eventually([&] { return status_events("running") == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(ended());
  EXPECT_TRUE(told(std::string(agent::kTreeApprovedMessage)));
  EXPECT_TRUE(noted("✅ Task Tree approved. Executing..."));
}

TEST_F(Gate, ChatAnswersThePendingChoiceAndEarlierChoicesDoNotCount) {
  // A choice settled before this gate must not pass for the user's answer now.
  h->server.script(kChat, presents_a_tree(true));
  h->server.script(kChat, completes());
  add_task();
  h->exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, chosen_option, created_at) VALUES "
      "('old', 't1', 'Language', 'choice', 'completed', 'C++', datetime('now', '-1 hour')), "
      "('db', 't1', 'Database', 'choice', 'pending', NULL, datetime('now'))");
  start();
  ASSERT_TRUE(gate_waiting());
  reply("Use SQLite");
  ASSERT_TRUE(ended());
  EXPECT_TRUE(
      told("For choice 'Database' (id: 'db'), the user decided via chat: 'Use SQLite'. Proceed with this choice."));
  for (const auto& m : user_messages_after_gate()) EXPECT_EQ(m.find("User resolved choice"), std::string::npos) << m;
  auto g = h->db().lock();
  auto row =
      g->conn().query_one("SELECT chosen_option || '|' || chosen_by || '|' || status FROM task_nodes WHERE id = 'db'",
                          {}, [](const store::Row& r) { return r.text(0); });
  EXPECT_EQ(row.value_or(""), "Use SQLite|user_chat|completed");
}

TEST_F(Gate, ChoiceResolvedThroughTheTreeCommandsApproves) {
  h->server.script(kChat, presents_a_tree(true));
  h->server.script(kChat, completes());
  add_task();
  h->exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status) VALUES ('db', 't1', 'Database', 'choice', "
      "'pending')");
  start();
  ASSERT_TRUE(gate_waiting());
  auto r = h->call("resolve_node_choice",
                   {{"taskId", "t1"}, {"nodeId", "db"}, {"option", "Postgres"}, {"rationale", "scale"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(
      told("User resolved choice 'Database' (id: 'db') with option: 'Postgres'. Rationale: 'scale'. Proceed "
           "with this decision."));
  EXPECT_TRUE(noted("✅ Decision completed: Database -> chose: Postgres"));
}

TEST_F(Gate, DeadlineStartsATreeWithoutPendingChoices) {
  ::setenv("VR_TREE_APPROVAL_TIMEOUT_SECS", "1", 1);
  h->server.script(kChat, presents_a_tree());
  h->server.script(kChat, completes());
  start();
  ASSERT_TRUE(gate_waiting());
  ASSERT_TRUE(ended());
  EXPECT_TRUE(told(std::string(agent::kTreeApprovedMessage)));
  EXPECT_TRUE(noted("无待决选择，将开始执行"));
  EXPECT_TRUE(h->events->wait_for("sandbox-focus", [](const ojson& p) {
    return p.value("type", "") == "milestone" &&
           p.value("content", "") == "Task Tree has no pending choices. Starting execution.";
  }));
}

TEST_F(Gate, HeadlessAndFastModeApproveAtOnce) {
  ::setenv("VR_HEADLESS", "1", 1);
  h->server.script(kChat, presents_a_tree());
  h->server.script(kChat, completes());
  start("fast");
  ASSERT_TRUE(ended());
  EXPECT_TRUE(noted("✅ Headless: Task Tree auto-approved. Executing..."));
  EXPECT_TRUE(told(std::string(agent::kTreeApprovedMessage)));
  EXPECT_EQ(status_events("running"), 0u);  // no wait to resume from
}

// The workspace question waits for its own answer, never the tree's: whatever the user
// answers (an approval word included) reaches the model as the answer to it, and a
// headless run, with no one to ask, answers `stay`. No Task Tree text comes of it.
TEST_F(Gate, TheWorkspaceQuestionWaitsForItsOwnAnswer) {
  struct Case {
    const char* label;
    bool headless;
    std::optional<std::string> reply;  // none: nobody answers
    std::function<std::string(const fs::path& ws)> told;
  } cases[] = {
      {"stay", false, " Stay ", [](const fs::path& w) { return agent::workspace_stay_message(w.string()); }},
      {"rebind", false, "rebind",
       [](const fs::path&) { return std::string("User answered the workspace question: 'rebind'."); }},
      {"an approval word", false, "Start Execution",
       [](const fs::path&) { return std::string("User answered the workspace question: 'Start Execution'."); }},
      {"headless", true, std::nullopt, [](const fs::path& w) { return agent::workspace_stay_message(w.string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    (void)h->call("cancel_mission", {{"taskId", "t1"}});
    // The old harness goes first: its HOME, put back as it ends, must not outlast the new one's.
    h.reset();
    h = std::make_unique<MissionHarness>();
    ws = h->strict_workspace();
    if (c.headless)
      ::setenv("VR_HEADLESS", "1", 1);
    else
      ::unsetenv("VR_HEADLESS");
    h->server.script(kChat, asks_the_user());
    h->server.script(kChat, completes());
    start();
    if (c.reply) {
      ASSERT_TRUE(eventually([&] { return status_events("clarifying") >= 1; }, std::chrono::seconds(60)));
      EXPECT_EQ(h->server.requests_to(kChat).size(), 1u);
      reply(*c.reply);
    }
    ASSERT_TRUE(ended());
    EXPECT_TRUE(told(c.told(ws))) << ::testing::PrintToString(user_messages_after_gate());
    for (const auto& m : user_messages_after_gate()) EXPECT_EQ(m.find("Task Tree"), std::string::npos) << m;
    for (const auto& n : system_notes()) EXPECT_EQ(n.find("Task Tree"), std::string::npos) << n;
    EXPECT_EQ(noted("✅ Headless: workspace question answered `stay`."), c.headless);
    EXPECT_EQ(status_events("running"), 1u);  // back from the question's "clarifying"
  }
}
