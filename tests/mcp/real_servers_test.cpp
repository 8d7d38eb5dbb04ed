// The MCP client against the two reference servers the tests install.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mcp/servers.hpp"
#include "support/processes.hpp"

namespace varnel::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts both reference servers for every test, with the default limits. TearDown removes the
// workspace while the set may still be alive; the set is released later, with the fixture itself.
struct RealMcp : ::testing::Test {
  fs::path ws;
  // A pointer, so that a test can end the servers before the fixture is destroyed.
  std::unique_ptr<turn::McpServers> set = std::make_unique<turn::McpServers>();
  std::string log;
  void SetUp() override {
    char tmpl[] = "/tmp/mcp-real-XXXXXX";
    // Resolves symbolic links, so the directory given to the server and the paths in the calls
    // have the same real form even where /tmp is a link.
    ws = fs::canonical(mkdtemp(tmpl));
    std::ofstream(ws / "notes.txt") << "hello from the workspace\n";
    mission::ProjectConfig cfg;
    cfg.mcp["everything"] = {.type = "local",
                             .command = {std::string(TEST_NODE_BIN) + "/mcp-server-everything", "stdio"}};
    cfg.mcp["fs"] = {.type = "local", .command = {std::string(TEST_NODE_BIN) + "/mcp-server-filesystem", ws.string()}};
    ::testing::internal::CaptureStderr();
    start_mcp_servers(*set, cfg);
    log = ::testing::internal::GetCapturedStderr();
  }
  void TearDown() override { fs::remove_all(ws); }
};

TEST_F(RealMcp, ToolsAreListedAndCalled) {
  // Without both servers the calls below mean nothing, so the test stops here and prints the
  // start-up log.
  ASSERT_EQ(set->servers.size(), 2u) << log;
  EXPECT_NE(log.find("[MCP] Connected to 'everything': "), std::string::npos) << log;
  EXPECT_NE(log.find("[MCP] Connected to 'fs': "), std::string::npos) << log;
  std::set<std::string> names;
  for (const auto& s : mcp_tool_schemas(*set)) names.insert(s["function"]["name"]);
  EXPECT_TRUE(names.contains("mcp_everything_echo"));
  EXPECT_TRUE(names.contains("mcp_fs_read_text_file"));
  platform::CancelToken tok;
  auto echo = call_mcp_tool_locked(*set, "mcp_everything_echo", {{"message", "hi"}}, tok);
  EXPECT_EQ(echo.status, protocol::ToolStatus::Ok);
  EXPECT_EQ(echo.text, "Echo: hi");
  auto read = call_mcp_tool_locked(*set, "mcp_fs_read_text_file", {{"path", (ws / "notes.txt").string()}}, tok);
  EXPECT_EQ(read.status, protocol::ToolStatus::Ok);
  EXPECT_EQ(read.text, "hello from the workspace\n");
  // The path lies outside the directory the server was given. The refusal is the server's own, and
  // the client has to hand it on with the Error status and its text.
  auto outside = call_mcp_tool_locked(*set, "mcp_fs_read_text_file", {{"path", "/etc/hostname"}}, tok);
  EXPECT_EQ(outside.status, protocol::ToolStatus::Error);
  EXPECT_NE(outside.text.find("Access denied"), std::string::npos) << outside.text;
  // The prefix is enough to route the call, so it is the server that turns down the unknown tool.
  auto unknown = call_mcp_tool_locked(*set, "mcp_everything_no_such_tool", json::object(), tok);
  EXPECT_EQ(unknown.status, protocol::ToolStatus::Error) << unknown.text;
  // The argument a is not a number and b is absent, which must end as an error and not as a
  // result.
  auto bad = call_mcp_tool_locked(*set, "mcp_everything_get-sum", {{"a", "x"}}, tok);
  EXPECT_EQ(bad.status, protocol::ToolStatus::Error) << bad.text;
}

TEST_F(RealMcp, ACancelDuringALongToolEndsTheCallAtOnce) {
  ASSERT_EQ(set->servers.size(), 2u) << log;
  platform::CancelToken tok;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    tok.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto o = call_mcp_tool_locked(*set, "mcp_everything_trigger-long-running-operation", {{"duration", 10}, {"steps", 5}},
                                tok);
  // The 300 ms before the cancel are taken off, which leaves the time the call needed to let go.
  // The tool itself would run for ten seconds.
  auto after_cancel = std::chrono::steady_clock::now() - t0 - 300ms;
  canceller.join();
  EXPECT_EQ(o.status, protocol::ToolStatus::Cancelled);
  EXPECT_LT(after_cancel, 200ms);
  // The set is free again at once.
  auto echo = call_mcp_tool_locked(*set, "mcp_everything_echo", {{"message", "again"}}, platform::CancelToken());
  EXPECT_EQ(echo.text, "Echo: again");
}

TEST_F(RealMcp, NoServerOutlivesItsSet) {
  // Taken before the reset, as the ids are needed after the set is gone.
  auto pids = server_pids(*set);
  ASSERT_EQ(pids.size(), 2u) << log;
  auto t0 = std::chrono::steady_clock::now();
  set.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (auto p : pids) EXPECT_TRUE(varnel::testing::process_gone(p)) << p;
}

}  // namespace
}  // namespace varnel::mcp
