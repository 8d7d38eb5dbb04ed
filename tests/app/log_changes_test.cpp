// The built app while another program (this test) changes its database log, chats.db-wal:
// copies it and renames the copy over it, removes it, or truncates it. Writes over the
// bridge before and after, then a kill -9 or a clean close, then a new start: every write
// the app acknowledged is there, what it could not keep it refused with the failed sync's
// text (and said so once, as `database-sync-failed`), and the main file is whole. The
// ordinary side in the same table: an outside `wal_checkpoint(TRUNCATE)` and no change at
// all leave every write acknowledged and kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "bridge_client.hpp"
#include "companion_road.hpp"
#include "core/json.hpp"
#include "seeded_key.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_home.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSyncFailed =
    "Syncing the database log failed. Nothing more can be saved until Varnel is restarted.";
constexpr int kWrites = 5;  // before the change, and as many after it

enum class Change { None, OutsideCheckpoint, Replaced, Removed, Truncated };
enum class End { Kill9, CleanClose };

struct Case {
  const char* name;
  Change change;
  End end;
  bool refused_after;  // the writes after the change are refused
  bool keeps_before;   // the writes before it are still there: a truncation took them with it
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const Case kCases[] = {
    {"NoChangeThenKill", Change::None, End::Kill9, false, true},
    {"NoChangeThenClose", Change::None, End::CleanClose, false, true},
    {"OutsideCheckpointThenKill", Change::OutsideCheckpoint, End::Kill9, false, true},
    {"OutsideCheckpointThenClose", Change::OutsideCheckpoint, End::CleanClose, false, true},
    {"ReplacedThenKill", Change::Replaced, End::Kill9, true, true},
    {"ReplacedThenClose", Change::Replaced, End::CleanClose, true, true},
    {"RemovedThenKill", Change::Removed, End::Kill9, true, true},
    {"RemovedThenClose", Change::Removed, End::CleanClose, true, true},
    {"TruncatedThenKill", Change::Truncated, End::Kill9, true, false},
    {"TruncatedThenClose", Change::Truncated, End::CleanClose, true, false},
};

void change_log(Change change, const fs::path& db) {
  const fs::path log = db.string() + "-wal";
  switch (change) {
    case Change::None:
      break;
    case Change::OutsideCheckpoint: {
      auto conn = store::Connection::open(db.string());
      ASSERT_TRUE(conn) << conn.error();
      auto busy = conn->query_one("PRAGMA wal_checkpoint(TRUNCATE)", {}, store::row_as<std::int64_t>);
      ASSERT_TRUE(busy) << busy.error();
      EXPECT_EQ(*busy, 0);
      EXPECT_EQ(fs::file_size(log), 0u);
      break;
    }
    case Change::Replaced: {
      const fs::path copy = log.string() + ".copy";
      fs::copy_file(log, copy);
      fs::rename(copy, log);
      break;
    }
    case Change::Removed:
      fs::remove(log);
      break;
    case Change::Truncated:
      fs::resize_file(log, 0);
      break;
  }
}

// The app's answer to making conversation `id`: true when acknowledged.
bool made(const Varnel& app, const std::string& id) {
  auto r = post_ipc(app.port, app.token, "create_conversation", json({{"id", id}, {"title", "t"}}).dump());
  auto body = json::parse(r.body, nullptr, false);
  EXPECT_TRUE(body.is_object()) << r.body;
  if (body.is_object() && body.contains("ok")) return true;
  EXPECT_EQ(body.value("error", ""), kSyncFailed) << r.body;
  return false;
}

// The mission's model: it completes at once; what its end asks beside it gets nothing to store.
FakeLlmServer::Responder completing_model() {
  return [](const RecordedRequest& req) -> std::optional<FakeReply> {
    const json b = req.json_body();
    if (!b.is_object() || !b.contains("tools")) return json_reply(chat_reply("[]"));
    return tool_turn("c1", "task_complete", {{"summary", "Said hello."}});
  };
}

class LogChanges : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    server.set_strict(true);
    server.respond(kChat, completing_model());
  }
  FakeLlmServer server;
};

TEST_P(LogChanges, NothingAcknowledgedIsLostAndTheAppStartsAgain) {
  const Case& c = GetParam();
  TempDir home;
  const fs::path db = home.path() / ".varnel" / "chats.db";
  auto seeded = seed_chat_key(home.path(), server.key_base());
  ASSERT_TRUE(seeded) << seeded.error();
  std::set<std::string> acknowledged;
  {
    Varnel app(home.path());
    ASSERT_TRUE(app.wait_listening()) << app.err();
    EventCollector events(app.port, app.token);
    const fs::path ws = home.path() / "ws";
    fs::create_directories(ws);
    for (int i = 0; i < kWrites; ++i) {
      const std::string id = "before-" + std::to_string(i);
      ASSERT_TRUE(made(app, id));
      acknowledged.insert(id);
    }
    bridge_ok(app.port, app.token, "create_task",
              {{"id", "t1"}, {"conversationId", "before-0"}, {"goal", "Say hello"}});
    ASSERT_NO_FATAL_FAILURE(change_log(c.change, db));
    for (int i = 0; i < kWrites; ++i) {
      const std::string id = "after-" + std::to_string(i);
      const bool ok = made(app, id);
      EXPECT_EQ(ok, !c.refused_after) << id;
      if (ok) acknowledged.insert(id);
    }
    // A mission after it: it completes beside a log that is whole, and fails naming the
    // restart beside one that is not (never on pages read as zeros).
    auto started = json::parse(
        post_ipc(app.port, app.token, "start_mission", json({{"taskId", "t1"}, {"workspaceDir", ws.string()}}).dump())
            .body,
        nullptr, false);
    if (started.is_object() && started.contains("error")) {
      EXPECT_TRUE(c.refused_after) << started.dump();
      EXPECT_EQ(started["error"], kSyncFailed);
    } else {
      ASSERT_TRUE(events.wait_for("mission-status", [](const json& p) { return p.value("status", "") != "running"; }))
          << app.err();
      const auto end = events.named("mission-status").back();
      EXPECT_EQ(end.value("status", ""), c.refused_after ? "failed" : "idle") << end.dump();
      EXPECT_EQ(end.value("message", ""), c.refused_after ? kSyncFailed : "Mission completed. Continue iterating.")
          << end.dump();
    }
    if (c.refused_after) {
      ASSERT_TRUE(events.wait_for("database-sync-failed", json({{"error", kSyncFailed}})));
    }
    EXPECT_EQ(events.named("database-sync-failed").size(), c.refused_after ? 1u : 0u);
    if (c.end == End::Kill9) {
      app.signal(SIGKILL);
      ASSERT_TRUE(app.exited(kStartLimit));
      EXPECT_EQ(app.end_signal(), SIGKILL);
    } else {
      app.signal(SIGTERM);
      EXPECT_EQ(app.exit_code(), 0) << app.err();
    }
  }
  // The next start opens the store and answers over its bridge (a killed app's bridge
  // file stays behind; the test waits for the new one).
  fs::remove(home.path() / ".varnel" / "bridge.json");
  {
    Varnel again(home.path(), std::nullopt, {}, {}, "again");
    ASSERT_TRUE(again.wait_listening()) << again.err();
    auto listed = json::parse(post_ipc(again.port, again.token, "get_conversations").body, nullptr, false);
    ASSERT_TRUE(listed.is_object() && listed.contains("ok") && listed["ok"].is_array()) << listed.dump();
    std::set<std::string> kept;
    for (const auto& row : listed["ok"])
      if (row.is_object() && row.contains("id") && row["id"].is_string()) kept.insert(row["id"].get<std::string>());
    for (const auto& id : acknowledged) {
      if (!c.keeps_before && id.starts_with("before-")) continue;
      EXPECT_TRUE(kept.contains(id)) << id << " was acknowledged and is gone";
    }
    for (const auto& id : kept) EXPECT_FALSE(id.starts_with("after-") && !acknowledged.contains(id)) << id;
    again.signal(SIGTERM);
    EXPECT_EQ(again.exit_code(), 0) << again.err();
  }
  auto conn = store::Connection::open(db.string());
  ASSERT_TRUE(conn) << conn.error();
  auto whole = conn->query_one("PRAGMA integrity_check", {}, store::row_as<std::string>);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, "ok");
}

INSTANTIATE_TEST_SUITE_P(Changes, LogChanges, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
