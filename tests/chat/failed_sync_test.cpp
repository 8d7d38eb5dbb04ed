// The app behind its bridge once a sync of its store failed (SQLite's own fsync of the
// log, as a disk that lost the pages answers it): a chat turn whose reply was never
// stored ends with the error, a mission ends failed with the text that names the
// restart, the window hears of it once, get_tasks tells the mission's end, and every
// write command is refused with that one text.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "chat_fixture.hpp"
#include "support/disk_faults.hpp"

using namespace varnel;
using namespace varnel::testing;

namespace {

constexpr const char* kSyncFailed =
    "Syncing the database log failed. Nothing more can be saved until Varnel is restarted.";

class FailedSyncBridge : public ChatBridge {
 protected:
  // The syncs fail from the first request to the model on: what the app stored before stays.
  void fail_syncs_at_the_first_request() {
    h.server.respond(kChat, [this](const RecordedRequest& req) -> std::optional<FakeReply> {
      if (auto r = narrative_reply(req)) return r;
      std::lock_guard lk(mu);
      if (!failing) failing = std::make_unique<FailingSyncs>();
      return std::nullopt;
    });
  }
  json answer(const std::string& command, const json& args) {
    return json::parse(post_ipc(port, token, command, args.dump()).body);
  }
  std::vector<ojson> told() { return h.events->named("database-sync-failed"); }
  // Starts the mission t1 in `ws` and waits for its end: failed, naming the restart.
  void mission_ends_failed(const std::filesystem::path& ws) {
    ASSERT_EQ(
        post_ipc(port, token, "start_mission", json({{"taskId", "t1"}, {"workspaceDir", ws.string()}}).dump()).status,
        200);
    ASSERT_TRUE(h.events->wait_for(
        "mission-status", [](const ojson& p) { return p["status"] != "running"; }, 60s));
    const auto end = h.events->named("mission-status").back();
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["message"], kSyncFailed);
  }
  // What get_tasks tells of the one mission: its failed end.
  void listed_failed() {
    auto listed = answer("get_tasks", json::object());
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(listed["ok"][0]["status"], "failed");
  }
  void TearDown() override {
    std::lock_guard lk(mu);
    failing.reset();
  }
  std::mutex mu;
  std::unique_ptr<FailingSyncs> failing;
};

}  // namespace

TEST_F(FailedSyncBridge, AChatReplyTheStoreLostEndsWithTheErrorNotWhole) {
  conversation("c1");
  fail_syncs_at_the_first_request();
  h.server.script(kChat, sse({text_delta("Hel"), text_delta("lo"), finish("stop"), done()}));
  ASSERT_EQ(chat({{"conversationId", "c1"}, {"message", "hi"}}).status, 200);
  ASSERT_TRUE(ended("c1"));
  const auto s = stream("c1");
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), ojson({{"conversation_id", "c1"}, {"done", true}, {"error", kSyncFailed}}));
  for (const auto& p : s) EXPECT_FALSE(p.contains("content")) << p.dump();
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(rows("c1"), (Rows{{"user", "hi"}}));
  ASSERT_TRUE(h.events->wait_for("database-sync-failed"));
  EXPECT_EQ(told(), (std::vector<ojson>{{{"error", kSyncFailed}}}));
  // The next turn is refused at once, with the same text.
  EXPECT_EQ(answer("handle_chat", {{"conversationId", "c1"}, {"message", "again"}}), json({{"error", kSyncFailed}}));
  EXPECT_EQ(h.server.requests_to(kChat).size(), 1u);
}

TEST_F(FailedSyncBridge, AMissionEndsFailedNamingTheRestartAndEveryWriteAfterItSaysSo) {
  auto ws = h.home.path() / "ws";
  std::filesystem::create_directories(ws);
  std::ofstream(ws / "notes.txt") << "old";
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'Tell me what notes.txt says', "
      "'pending');");
  fail_syncs_at_the_first_request();
  const std::string notes = (ws / "notes.txt").string();
  h.server.script(kChat, tool_turn("a", "read_file", {{"path", notes}}));
  h.server.script(kChat, tool_turn("b", "read_file", {{"path", notes}}));
  h.server.script(kChat, tool_turn("c", "task_complete", {{"summary", "It says old."}}));
  h.server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  ASSERT_NO_FATAL_FAILURE(mission_ends_failed(ws));
  // No round is served after the one whose rows were lost.
  std::size_t asked = 0;
  for (const auto& q : h.server.requests_to(kChat)) asked += q.json_body().contains("tools") ? 1 : 0;
  EXPECT_LE(asked, 2u);
  EXPECT_EQ(told(), (std::vector<ojson>{{{"error", kSyncFailed}}}));

  // What the bridge tells of the mission is its end, though the store could not keep it.
  ASSERT_NO_FATAL_FAILURE(listed_failed());

  struct Write {
    const char* command;
    json args;
  };
  const Write writes[] = {
      {"create_conversation", {{"id", "c2"}, {"title", "t"}}},
      {"create_task", {{"id", "t2"}, {"conversationId", "c1"}, {"goal", "more"}}},
      {"update_task_status", {{"id", "t1"}, {"status", "idle"}}},
      {"add_task_step", {{"taskId", "t1"}, {"description", "a step"}}},
      {"save_message", {{"msg", {{"conversation_id", "c1"}, {"role", "user"}, {"content", "hello"}}}}},
      {"update_user_memory", {{"key", "lang"}, {"value", "en"}}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.command);
    EXPECT_EQ(answer(w.command, w.args), json({{"error", kSyncFailed}}));
  }
  EXPECT_EQ(told().size(), 1u);
}

// The second sync after the start fails: one of the mission start's own commits (its
// status, its goal and first messages). The mission ends failed naming the restart, no
// request goes out on the lost start, and what the store keeps of the run begins with
// its goal.
TEST_F(FailedSyncBridge, AFailedSyncOfTheStartsOwnCommitsEndsTheMissionFailed) {
  auto ws = h.home.path() / "ws";
  std::filesystem::create_directories(ws);
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'Say hello', 'pending');");
  h.server.script(kChat, tool_turn("a", "task_complete", {{"summary", "Said hello."}}));
  h.server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  {
    std::lock_guard lk(mu);
    failing = std::make_unique<FailingSyncs>("-wal", 2);
  }
  ASSERT_NO_FATAL_FAILURE(mission_ends_failed(ws));
  EXPECT_GE(failing->refused(), 1);
  for (const auto& q : h.server.requests_to(kChat)) EXPECT_FALSE(q.json_body().contains("tools")) << q.body;
  EXPECT_EQ(told(), (std::vector<ojson>{{{"error", kSyncFailed}}}));
  ASSERT_NO_FATAL_FAILURE(listed_failed());
  const auto kept = rows("c1");
  if (!kept.empty()) {
    EXPECT_EQ(kept.front(), (std::pair<std::string, std::string>{"user", "Say hello"}));
  }
}
