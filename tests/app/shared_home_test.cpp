// Real binaries on one HOME: a desktop app whose mission is running (its model holds the
// answer), a second app killed outright in the middle of its own mission, a third app,
// and headless runs (one refused for an empty goal, one that completes). Each start resets
// only the tasks whose process has gone; the live app's task stays running throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge_client.hpp"
#include "core/json.hpp"
#include "seeded_key.hpp"
#include "store/sqlite.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace shared_home {
namespace {

constexpr auto kMissionLimit = std::chrono::seconds(120);  // bounds a hung run only

struct Listening {
  std::uint16_t port = 0;
  std::string token;
  json call(const std::string& command, const json& args = json::object()) const {
    auto r = post_ipc(port, token, command, args.dump());
    return json::parse(r.body, nullptr, false);
  }
  // The task's status as get_tasks lists it.
  std::string status_of(const std::string& task_id) const {
    const json listed = call("get_tasks");
    if (listed.contains("ok"))
      for (const auto& t : listed["ok"])
        if (t.value("id", "") == task_id) return t.value("status", "");
    return "(not listed)";
  }
};

// An app waited for until it listens (bridge.json removed before it started is its own then).
std::optional<Listening> listening(Varnel& v) {
  if (!v.wait_listening()) return std::nullopt;
  return Listening{v.port, v.token};
}

// A task as the front end would have it, pending, with its conversation.
void add_task(const fs::path& home, const std::string& id, const std::string& goal) {
  auto conn = store::Connection::open((home / ".varnel" / "chats.db").string());
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->execute("INSERT INTO conversations (id, title) VALUES (?1, 't')", {"c_" + id}));
  ASSERT_TRUE(conn->execute("INSERT INTO tasks (id, conversation_id, goal, status) VALUES (?1, ?2, ?3, 'pending')",
                            {id, "c_" + id, goal}));
}

// The status chats.db itself holds, read without a start.
std::string stored_status(const fs::path& home, const std::string& task_id) {
  auto conn = store::Connection::open((home / ".varnel" / "chats.db").string());
  if (!conn) return conn.error();
  auto s = conn->query_one("SELECT status FROM tasks WHERE id = ?1", {task_id},
                           [](const store::Row& r) { return r.text(0); });
  return s ? *s : s.error();
}

}  // namespace

TEST(SharedHome, AStartResetsOnlyTheTasksWhoseProcessHasGone) {
  TempDir home;
  FakeLlmServer server;
  server.set_strict(true);
  std::atomic<bool> live_asked{false}, dead_asked{false};
  server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    if (auto n = narrative_reply(req)) return n;
    if (req.body.find("Keep the live notes") != std::string::npos) live_asked = true;
    if (req.body.find("Keep the dead notes") != std::string::npos) dead_asked = true;
    if (req.body.find("Say hello.") != std::string::npos)
      return tool_turn("d", "task_complete", {{"summary", "Said hello."}});
    return stall_headers();  // the apps' missions run until the end of the test
  });
  ASSERT_TRUE(seed_chat_key(home.path(), server.key_base()));
  add_task(home.path(), "live", "Keep the live notes");
  add_task(home.path(), "dead", "Keep the dead notes");
  const fs::path bridge_file = home.path() / ".varnel" / "bridge.json";
  auto start = [&](const Listening& app, const std::string& id) {
    const fs::path ws = home.path() / ("ws_" + id);
    fs::create_directories(ws);
    const json r =
        app.call("start_mission", {{"taskId", id}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  };

  Varnel a(home.path(), std::nullopt, {}, {}, "a");
  auto live = listening(a);
  ASSERT_TRUE(live) << a.err();
  start(*live, "live");
  ASSERT_TRUE(eventually([&] { return live_asked.load(); }, kMissionLimit)) << a.err();
  ASSERT_EQ(live->status_of("live"), "running");

  // A second app runs the other task, and is killed outright in the middle of it.
  {
    fs::remove(bridge_file);
    Varnel b(home.path(), std::nullopt, {}, {}, "b");
    auto other = listening(b);
    ASSERT_TRUE(other) << b.err();
    EXPECT_EQ(live->status_of("live"), "running") << b.err();
    start(*other, "dead");
    ASSERT_TRUE(eventually([&] { return dead_asked.load(); }, kMissionLimit)) << b.err();
    b.signal(SIGKILL);
    ASSERT_TRUE(b.exited(kStartLimit));
  }
  ASSERT_EQ(stored_status(home.path(), "dead"), "running");

  // A third app's start: the killed app's task is reset, the live one's is left running.
  {
    fs::remove(bridge_file);
    Varnel c(home.path(), std::nullopt, {}, {}, "c");
    auto third = listening(c);
    ASSERT_TRUE(third) << c.err();
    EXPECT_EQ(third->status_of("dead"), "idle");
    EXPECT_EQ(third->status_of("live"), "running");
    EXPECT_NE(c.out().find("[Varnel] 🧹 Reset 1 orphaned mission(s) to idle"), std::string::npos) << c.out();
    c.signal(SIGTERM);
    ASSERT_TRUE(c.exited(kStartLimit));
  }
  EXPECT_EQ(live->status_of("live"), "running");

  // Headless runs on the same HOME: one refused for an empty goal, one that completes.
  const fs::path ws = home.path() / "ws_headless";
  fs::create_directories(ws);
  std::ofstream(home.path() / "empty.txt") << "";
  auto refused =
      run_headless(home.path(), {"--workspace", ws.string(), "--goal-file", (home.path() / "empty.txt").string()});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_NE(refused.err.find("goal file is empty"), std::string::npos) << refused.err;
  EXPECT_EQ(live->status_of("live"), "running") << refused.err;
  std::ofstream(home.path() / "goal.txt") << "Say hello.";
  auto done =
      run_headless(home.path(), {"--workspace", ws.string(), "--goal-file", (home.path() / "goal.txt").string()});
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(live->status_of("live"), "running") << done.err;
  EXPECT_EQ(live->status_of("dead"), "idle");

  server.release_stalls();
  EXPECT_TRUE(server.rejections().empty()) << server.rejections().front();
}

}  // namespace shared_home
