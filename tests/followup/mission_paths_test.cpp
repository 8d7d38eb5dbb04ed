// The follow-up and the resumed steps as the mission commands reach them: a message to a
// completed mission, a resume with pending steps, and a cancel while the follow-up waits
// for its specialist.
#include <gtest/gtest.h>

#include <fstream>

#include "store/db_state.hpp"
#include "store/sqlite.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
constexpr auto kLimit = std::chrono::seconds(30);  // bounds a hung run only

// Drives the mission commands by name through the harness and judges them by the events, requests
// and rows they leave. The one task starts as completed, so each test has to bring it back to
// work.
class MissionPaths : public ::testing::Test {
 protected:
  // The variable is cleared first so that a value from the surrounding environment cannot change
  // how the missions run. The existing agents are deleted to leave "coder" as the only one, and
  // the conversation goes in before the task that refers to it.
  void SetUp() override {
    ::unsetenv("VR_HEADLESS");
    ws = h.strict_workspace();
    h.exec(
        "DELETE FROM agents; INSERT INTO agents (name, role_description) VALUES ('coder', 'Writes code');"
        "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', "
        "'Tidy the notes', 'completed', '" +
        ws.string() + "')");
  }
  // Stops a mission that a failed test may have left running. The result is ignored because
  // usually nothing is left to cancel.
  void TearDown() override { (void)h.call("cancel_mission", {{"taskId", "t1"}}); }
  // Status and message must match in the same event. Gives false when the limit passes without
  // one.
  bool update(const std::string& status, const std::string& message) {
    return h.events->wait_for(
        "task-update",
        [&](const ojson& p) { return p.value("status", "") == status && p.value("message", "") == message; }, kLimit);
  }
  MissionHarness h;
  fs::path ws;
};

TEST_F(MissionPaths, AMessageToACompletedMissionRunsTheFollowup) {
  h.server.script(kChat, text_turn("Shall I sort them by date?"));
  auto r = h.call("send_mission_message", {{"taskId", "t1"}, {"content", "tidy them again"}, {"mode", "agent"}});
  ASSERT_TRUE(r) << r.error();
  // The run goes on after the command has returned, so the requests are read only once the idle
  // update has come.
  ASSERT_TRUE(update("idle", "📋 Waiting for your input."));
  auto reqs = h.server.requests_to(kChat);
  ASSERT_EQ(reqs.size(), 1u);
  const std::string prompt = reqs[0].json_body()["messages"][0]["content"];
  // The opening of the prompt shows that the message took the follow-up path and did not start a
  // new mission.
  EXPECT_TRUE(prompt.starts_with("You are Tovak — continuing a mission.")) << prompt.substr(0, 80);
}

TEST_F(MissionPaths, ResumeWorksOffThePendingSteps) {
  h.exec("INSERT INTO task_steps (id, task_id, description, status) VALUES (12, 't1', 'sort notes', 'pending')");
  // A plain text without tool calls ends the step, and the text becomes the step's result.
  h.server.script(kChat, json_reply(chat_reply("Sorted.")));
  auto r = h.call("resume_mission", {{"taskId", "t1"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(update("idle", "✅ Resumed steps completed."));
  auto g = h.db().lock();
  // Joins both columns so that one comparison covers them. A NULL in either makes the whole value
  // NULL, which cannot match.
  auto status = g->conn().query_one("SELECT status || ':' || result FROM task_steps WHERE id = 12", {},
                                    [](const store::Row& row) { return row.text(0); });
  EXPECT_EQ(status.value_or(""), "completed:Sorted.");
}

TEST_F(MissionPaths, CancelWhileTheFollowupWaitsForItsSpecialist) {
  std::atomic<bool> specialist_called{false};
  // Requests are told apart by the system prompt: only the specialist's contains "(Specialist)",
  // and its reply is held back. For the others an empty result leaves the answer to the scripted
  // reply below.
  h.server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    const std::string sys = req.json_body()["messages"][0].value("content", "");
    if (sys.find("(Specialist)") == std::string::npos) return std::nullopt;
    specialist_called = true;
    return stall_headers();
  });
  h.server.script(kChat, tool_turn("d1", "delegate_to_agent",
                                   {{"agent_name", "coder"}, {"task_description", "Sort the notes"}, {"context", ""}}));
  auto r = h.call("send_mission_message", {{"taskId", "t1"}, {"content", "sort them"}, {"mode", "agent"}});
  ASSERT_TRUE(r) << r.error();
  // The cancel must wait for this flag, otherwise it could strike before the follow-up has handed
  // over its work.
  ASSERT_TRUE(eventually([&] { return specialist_called.load(); }, kLimit));
  ASSERT_TRUE(h.call("cancel_mission", {{"taskId", "t1"}}));
  EXPECT_TRUE(h.events->wait_for(
      "mission-status", [](const ojson& p) { return p.value("status", "") != "running"; }, kLimit));
  h.server.release_stalls();
  // One request from the follow-up and one from its specialist: after the cancel neither of them
  // asks the model again.
  EXPECT_EQ(h.server.requests_to(kChat).size(), 2u);
}

}  // namespace
}  // namespace varnel::testing
