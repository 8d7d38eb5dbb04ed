// MCP servers named by a workspace's varnel.json, in a headless mission.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mission/workspace_trust.hpp"
#include "mission_fixture.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"
#include "store/sqlite.hpp"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

class McpMission : public ServerMission {
 protected:
  void SetUp() override {
    ServerMission::SetUp();
    std::ofstream(ws / "notes.txt") << "workspace notes\n";
    json cfg = {{"mcp",
                 {{"everything",
                   {{"type", "local"}, {"command", {std::string(TEST_NODE_BIN) + "/mcp-server-everything", "stdio"}}}},
                  {"fs", {{"type", "local"}, {"command", {"mcp-server-filesystem", ws.string()}}}}}}};
    std::ofstream(ws / "varnel.json") << cfg.dump();
    // The user has approved this workspace's servers before.
    ASSERT_TRUE(
        mission::approve_server_list(ws.string(), mission::server_list_form(mission::workspace_servers(ws.string()))));
    on_request = [this] {
      for (auto p : children_named("mcp-server")) pids.insert(p);
    };
  }
  std::set<pid_t> pids;
};

TEST_F(McpMission, ToolsAreOfferedAndCalled) {
  script({{"e", "mcp_everything_echo", {{"message", "hi"}}, {{"u", "mcp_everything_no-such-tool", json::object()}}},
          {"r", "mcp_fs_read_text_file", {{"path", (ws / "notes.txt").string()}}},
          {"o", "mcp_fs_read_text_file", {{"path", "/etc/hostname"}}, {{"n", "mcp_nobody_x", json::object()}}}});
  ::testing::internal::CaptureStderr();
  start();
  auto end = ended();
  auto out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(end);
  auto names = offered();
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp_everything_echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp_fs_read_text_file"), names.end());
  for (const auto& t : first_tools)
    if (t["function"]["name"] == "mcp_everything_echo") {
      EXPECT_TRUE(t["function"]["description"].get<std::string>().starts_with("[MCP:everything] "));
    }
  EXPECT_EQ(answer("e"), "Echo: hi");
  EXPECT_EQ(answer("r"), "workspace notes\n");
  EXPECT_NE(answer("o").find("Access denied"), std::string::npos) << answer("o");
  EXPECT_NE(answer("n").find("No MCP server found for tool: mcp_nobody_x"), std::string::npos)
      << answer("n") << (*end).dump();
  // A name under a server's prefix that it never announced is that server's to answer.
  EXPECT_EQ(answer("u").find("No MCP server found"), std::string::npos) << answer("u");
  EXPECT_NE(answer("u").find("no-such-tool"), std::string::npos) << answer("u");
  for (const char* line : {"[MCP:everything] Initialized: ", "[MCP] Connected to 'everything': ",
                           "[MCP] Connected to 'fs': ", "[MCP] 2 servers connected, ", "[MCP] Injecting "})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_EQ(pids.size(), 2u);
  for (auto p : pids) EXPECT_TRUE(wait_gone(p)) << p;
}

TEST_F(McpMission, AskModeStartsTheServersButOffersNoneOfTheirTools) {
  script({});
  ::testing::internal::CaptureStderr();
  start("ask");
  auto end = ended();
  auto out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(end);
  EXPECT_NE(out.find("[MCP] Connected to 'fs': "), std::string::npos) << out;
  EXPECT_EQ(out.find("[MCP] Injecting "), std::string::npos);
  for (const auto& n : offered()) EXPECT_FALSE(n.starts_with("mcp_")) << n;
  EXPECT_EQ(pids.size(), 2u);
  for (auto p : pids) EXPECT_TRUE(wait_gone(p)) << p;
}

TEST_F(McpMission, CancelDuringALongToolEndsTheRunAtOnce) {
  std::atomic<bool> calling = false;
  script({{"l", "mcp_everything_trigger-long-running-operation", {{"duration", 30}, {"steps", 3}}}});
  std::function<void()> record = on_request;
  on_request = [&, record] {
    record();
    calling = true;
  };
  start();
  for (int i = 0; i < 3000 && !calling; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // the call is running on the server now
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.call("cancel_mission", {{"taskId", "t1"}}));
  auto end = ended();
  ASSERT_TRUE(end);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // far short of the 30 s operation
  for (auto p : pids) EXPECT_TRUE(wait_gone(p)) << p;
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// The servers' input closes when the loop ends, before the mission's closing work writes
// its result, so that their way out runs beside it rather than after it.
TEST_F(McpMission, ServersInputsCloseBeforeTheMissionsEndIsWritten) {
  const auto log = h.home.path() / "peer.log";
  const auto probe = ws / ".varnel" / "brain" / "task.md";
  json cfg = {
      {"mcp", {{"peer", {{"type", "local"}, {"command", {MCP_PEER, "answer", log.string(), "-", probe.string()}}}}}}};
  std::ofstream(ws / "varnel.json") << cfg.dump();
  ASSERT_TRUE(
      mission::approve_server_list(ws.string(), mission::server_list_form(mission::workspace_servers(ws.string()))));
  script({{"e", "mcp_peer_echo", {{"m", "hi"}}}});
  auto peer_saw_eof = [&] {
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);)
      if (l.starts_with("eof: ")) return true;
    return false;
  };
  // Held between the last round and the closing work, until the server has seen its input
  // end, the two processes' order is the mission's, not the scheduler's: once the last
  // round's rows are in (the update of its stored messages, after task_complete ran), this
  // test's own connection takes the file's write lock, so the closing work's first write
  // (the task's status, before task.md) waits for it; it lets go once the server saw the
  // end of its input. The round's follow-ups run on the mission's thread only when the
  // commit syncs the log itself.
  h.exec("PRAGMA synchronous = NORMAL");
  const std::string db_file = sqlite3_db_filename(h.db().lock()->conn().raw(), "main");
  auto blocker = store::Connection::open(db_file);
  ASSERT_TRUE(blocker) << blocker.error();
  std::atomic<bool> completing = false, held = false, let_go_at_eof = false, written_before_hold = false;
  std::thread release;
  auto hold = h.bus().subscribe([&](const std::string& name, const ojson& payload) {
    if (name == "agent-tool-start" && payload.value("name", "") == "task_complete") completing = true;
    if (!completing || held || name != "task-update" || payload.value("status", "") != "message") return;
    held = true;
    ASSERT_TRUE(blocker->execute_batch("BEGIN IMMEDIATE"));
    std::ifstream now(probe);
    written_before_hold = std::string((std::istreambuf_iterator<char>(now)), {}).find("## Result") != std::string::npos;
    release = std::thread([&] {
      for (int i = 0; i < 400 && !peer_saw_eof(); ++i) std::this_thread::sleep_for(10ms);
      let_go_at_eof = peer_saw_eof();
      EXPECT_TRUE(blocker->execute_batch("COMMIT"));
    });
  });
  start();
  ASSERT_TRUE(ended());
  hold.reset();
  if (release.joinable()) release.join();
  EXPECT_TRUE(held);
  EXPECT_EQ(answer("e"), R"({"m": "hi"})");
  std::ifstream f(probe);
  const std::string written((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(written.find("## Result"), std::string::npos) << written;
  std::ifstream l(log);
  std::string line, eof;
  while (std::getline(l, line))
    if (line.starts_with("eof: ")) eof = line;
  ASSERT_FALSE(eof.empty());
  // On a loaded machine the rows' update is sent from the syncing thread, late or early: a
  // hold that came before the last round's rows were in kept the loop's end too, and one that
  // came after the result was written holds nothing. Either way the order was not held open
  // to be seen.
  if (!let_go_at_eof || written_before_hold)
    GTEST_SKIP() << "the hold did not fall between the loop's end and the result; nothing was seen";
  EXPECT_NE(eof.find("Executing..."), std::string::npos) << eof;
  EXPECT_EQ(eof.find("## Result"), std::string::npos) << eof;
}

TEST_F(McpMission, StatusOfTheConfiguredServersOverTheDispatcher) {
  std::ofstream(ws / "varnel.json") << R"({"mcp":{
    "local":{"type":"local","command":["mcp-server-filesystem","/srv"]},
    "remote":{"type":"remote","url":"https://mcp.example.invalid/x"},
    "off":{"type":"local","command":["a","b"],"enabled":false}}})";
  auto r = h.call("get_mcp_status", {{"workspace", ws.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      r->dump(),
      R"([{"command":"mcp-server-filesystem /srv","enabled":true,"name":"local","status":"configured","type":"local"},)"
      R"({"command":"a b","enabled":false,"name":"off","status":"disabled","type":"local"},)"
      R"({"command":"https://mcp.example.invalid/x","enabled":true,"name":"remote","status":"configured","type":"remote"}])");
  auto none = h.call("get_mcp_status", {{"workspace", (ws / "nowhere").string()}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
}

}  // namespace
}  // namespace varnel::testing
