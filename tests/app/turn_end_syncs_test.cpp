// The built app over its bridge, its syncs of chats.db's log failing from the n-th one
// counted from a road's command (a preloaded shim), for each n until one falls past the
// road's end: once a sync failed, the road ends failed with the text that names the
// restart and nothing says it completed; a road whose end comes before the failure
// completes. After a kill -9 the store holds no task completed without its end's rows.
// One row per road: a mission's start, a follow-up, resumed steps, a chat turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bridge_client.hpp"
#include "companion_road.hpp"
#include "core/json.hpp"
#include "failing_syncs.hpp"
#include "seeded_key.hpp"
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
constexpr int kMostSyncs = 80;  // bounds a road whose end never comes

struct Command {
  std::string name;
  json args;
};

struct Road {
  const char* name;
  std::function<std::vector<Command>(const fs::path& ws)> setup;  // before the count starts
  std::function<Command(const fs::path& ws)> command;             // the road
  bool chat = false;                                              // its end is the chat stream's, not the mission's
  std::string end_row;                                            // the row a completed end is stored with
};

std::vector<Command> task_t1(std::vector<Command> more = {}) {
  std::vector<Command> out{{"create_conversation", {{"id", "c1"}, {"title", "t"}}},
                           {"create_task", {{"id", "t1"}, {"conversationId", "c1"}, {"goal", "Say hello"}}}};
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

Command start_t1(const fs::path& ws) { return {"start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}}}; }

const std::string kTaskCompleted = "✅ Task completed! Continue the conversation to iterate.";

const Road kRoads[] = {
    {"MissionStart", [](const fs::path&) { return task_t1(); }, start_t1, false, kTaskCompleted},
    // The task's mission first runs to its end with no fault; the follow-up is the road.
    {"FollowUp", [](const fs::path& ws) { return task_t1({start_t1(ws)}); },
     [](const fs::path&) {
       return Command{"send_mission_message", {{"taskId", "t1"}, {"content", "Say hello again"}, {"mode", "agent"}}};
     },
     false, kTaskCompleted},
    {"ResumedSteps",
     [](const fs::path&) {
       return task_t1({{"add_task_step", {{"taskId", "t1"}, {"description", "Say hello"}}}});
     },
     [](const fs::path&) {
       return Command{"resume_mission", {{"taskId", "t1"}}};
     },
     false, "✅ All resumed steps completed."},
    {"ChatTurn",
     [](const fs::path&) {
       return std::vector<Command>{{"create_conversation", {{"id", "c1"}, {"title", "t"}}}};
     },
     [](const fs::path&) {
       return Command{"handle_chat", {{"conversationId", "c1"}, {"message", "hi"}}};
     },
     true, "Hello there."},
};

bool streamed(const RecordedRequest& req) {
  const json b = req.json_body();
  return b.is_object() && b.value("stream", false);
}

// The road's model: a turn with tools completes its task (a chat turn answers in text);
// what the end starts on its own beside it (the retrospective's narrative, the learning
// materials) waits for the test's end, so it syncs nothing the count would meet.
FakeLlmServer::Responder model_of(bool chat) {
  return [chat](const RecordedRequest& req) -> std::optional<FakeReply> {
    const json b = req.json_body();
    if (narrative_reply(req) || (!chat && (!b.is_object() || !b.contains("tools")))) return stall_headers();
    if (chat || !streamed(req)) {
      if (chat && streamed(req)) return text_turn("Hello there.");
      if (chat) return json_reply(chat_reply("Hello there."));
      return json_reply(chat_reply(
          "",
          json::array({{{"id", "c1"},
                        {"type", "function"},
                        {"function", {{"name", "task_complete"}, {"arguments", R"({"summary":"Said hello."})"}}}}}),
          nullptr, "tool_calls"));
    }
    return tool_turn("c1", "task_complete", {{"summary", "Said hello."}});
  };
}

std::string text_at(const json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

bool has_text(const json& p, const char* key, std::string_view word) {
  return p.contains(key) && p[key].is_string() && p[key].get<std::string>().find(word) != std::string::npos;
}

// An event that tells the road's end, or a step of it, completed.
bool says_completed(const json& e) {
  const std::string name = e.value("event", "");
  const json p = e.value("payload", json::object());
  if (name == "mission-status" || name == "task-update")
    return p.value("status", "") == "completed" || has_text(p, "message", "completed") ||
           (name == "mission-status" && p.value("status", "") == "idle");
  if (name == "sandbox-focus") return has_text(p, "title", "Complete");
  if (name == "chat-stream") return p.value("done", false) && p.contains("content");
  return false;
}

class TurnEndSyncs : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { server.set_strict(true); }

  // One run of the road with syncs failing from the n-th after its command; false once
  // the road ended before that sync (nothing failed before its end).
  bool run(const Road& road, int nth) {
    SCOPED_TRACE(std::string(road.name) + ", sync " + std::to_string(nth));
    TempDir home;
    const fs::path ws = home.path() / "ws";
    fs::create_directories(ws);
    auto seeded = seed_chat_key(home.path(), server.key_base());
    EXPECT_TRUE(seeded) << seeded.error();
    const fs::path counting = home.path() / "counting";
    Varnel app(home.path(), std::nullopt, failing_log_syncs(nth, counting));
    EXPECT_TRUE(app.wait_listening()) << app.err();
    if (::testing::Test::HasFailure()) return false;
    EventCollector events(app.port, app.token);
    for (const auto& c : road.setup(ws)) {
      bridge_ok(app.port, app.token, c.name, c.args);
      if (c.name == "start_mission") {
        EXPECT_TRUE(events.wait_for("mission-status", [](const json& p) { return p.value("status", "") == "idle"; }));
      }
    }
    const std::size_t before = events.texts().size();
    std::ofstream(counting).close();
    const Command command = road.command(ws);
    auto answer = json::parse(post_ipc(app.port, app.token, command.name, command.args.dump()).body, nullptr, false);
    const bool refused = answer.is_object() && answer.contains("error");
    // The road's run: what the set-up's mission still says is not the road's.
    const std::string run_id = text_at(answer.is_object() ? answer.value("ok", json()) : json(), "run_id");
    if (refused) {
      // The command's own write was refused: no turn runs.
      EXPECT_EQ(answer["error"], kSyncFailed);
    } else if (road.chat) {
      EXPECT_TRUE(events.wait_for("chat-stream", [](const json& p) { return p.value("done", false); })) << app.err();
    } else {
      EXPECT_FALSE(run_id.empty()) << answer.dump();
      EXPECT_TRUE(events.wait_for("mission-status", [&](const json& p) {
        return text_at(p, "run_id") == run_id && p.value("status", "") != "running";
      })) << app.err();
    }
    app.signal(SIGKILL);
    EXPECT_TRUE(app.exited(kStartLimit));

    // The road's events in order, and where the first failed sync is among them.
    std::vector<json> seen;
    const auto texts = events.texts();
    for (std::size_t i = before; i < texts.size(); ++i)
      if (auto e = json::parse(texts[i], nullptr, false); e.is_object()) {
        const std::string of = text_at(e.value("payload", json()), "run_id");
        if (of.empty() || of == run_id) seen.push_back(std::move(e));
      }
    std::optional<std::size_t> failed_at;
    std::optional<json> end;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const std::string name = seen[i].value("event", "");
      const json p = seen[i].value("payload", json::object());
      if (name == "database-sync-failed" && !failed_at) {
        failed_at = i;
        EXPECT_EQ(p, json({{"error", kSyncFailed}}));
      }
      if (failed_at) {
        EXPECT_FALSE(says_completed(seen[i])) << seen[i].dump();
      }
      const bool ends = road.chat ? name == "chat-stream" && p.value("done", false)
                                  : name == "mission-status" && p.value("status", "") != "running";
      if (ends && !end) end = p;
    }
    const bool failed_first = refused || failed_at.has_value();
    if (end && failed_first) {
      if (road.chat) {
        EXPECT_EQ(*end, json({{"conversation_id", "c1"}, {"done", true}, {"error", kSyncFailed}}));
      } else {
        EXPECT_EQ(end->value("status", ""), "failed") << end->dump();
        EXPECT_EQ(end->value("message", ""), kSyncFailed) << end->dump();
      }
    }
    if (end && !failed_first) {
      EXPECT_TRUE(says_completed(json{{"event", road.chat ? "chat-stream" : "mission-status"}, {"payload", *end}}))
          << end->dump();
    }

    // What the store keeps: a task completed only with its end's rows; a reply shown
    // whole only stored.
    auto conn = store::Connection::open((home.path() / ".varnel" / "chats.db").string());
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return false;
    auto rows = conn->query_one("SELECT count(*) FROM messages WHERE conversation_id = 'c1' AND content = ?1",
                                {road.end_row}, [](const store::Row& r) { return r.i64(0); });
    EXPECT_TRUE(rows) << rows.error();
    if (road.chat) {
      if (end && end->contains("content")) {
        EXPECT_EQ(rows.value_or(0), 1);
      }
    } else {
      auto outcome = conn->query_one("SELECT COALESCE(last_turn_outcome, '') FROM tasks WHERE id = 't1'", {},
                                     [](const store::Row& r) { return r.text(0); });
      EXPECT_TRUE(outcome) << outcome.error();
      if (outcome.value_or("") == "completed") {
        EXPECT_GE(rows.value_or(0), 1) << "completed without its end's rows";
      }
    }
    return failed_first;
  }

  FakeLlmServer server;
};

TEST_P(TurnEndSyncs, AFailedSyncAtEachOfTheRoadsSyncsEndsItFailedNeverCompleted) {
  const Road& road = kRoads[GetParam()];
  server.respond(kChat, model_of(road.chat));
  int nth = 1;
  for (; nth <= kMostSyncs; ++nth) {
    if (!run(road, nth) || HasFatalFailure()) break;
    if (HasFailure()) break;
  }
  EXPECT_LE(nth, kMostSyncs) << road.name << " never ended before a failed sync";
  // The road's end met its syncs: the first ones failed it.
  EXPECT_GT(nth, 1) << road.name;
}

INSTANTIATE_TEST_SUITE_P(Roads, TurnEndSyncs, ::testing::Range(0, static_cast<int>(std::size(kRoads))),
                         [](const auto& info) { return std::string(kRoads[info.param].name); });

}  // namespace
