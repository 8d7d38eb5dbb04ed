// A round's MCP and language-server calls reach the run's own servers (the LlmClient's
// slots): the time limit gives the timeout text and frees the set at once, and a written
// file is checked by the run's language server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lsp/startup.hpp"
#include "mcp/servers.hpp"
#include "protocol/tool_entry.hpp"
#include "round_fixture.hpp"

namespace varnel::dispatch::testing {
namespace {

const std::string kTests = VARNEL_TESTS_DIR;

std::string answer(const ToolRoundOutcome& o, const std::string& id) {
  for (const auto& m : o.results)
    if (m.call_id == id) return m.text;
  return "(none)";
}

TEST_F(RoundTest, AnMcpCallPastItsLimitGivesTheTimeoutTextAndFreesTheSet) {
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = {.type = "local", .command = {kTests + "/mcp/mcp_peer.py", "answer"}};
  ::testing::internal::CaptureStdout();
  mcp::start_mcp_servers(*agent->mcp_servers, cfg);
  ::testing::internal::GetCapturedStdout();
  // As a mission does: the servers' tools become entries of the run's table.
  auto table = std::make_shared<protocol::ToolTable>(tools::builtin_tool_table());
  for (auto& e : mcp::tool_entries(agent->mcp_servers)) table->add(std::move(e));
  deps.table = table;
  agent->limits.dispatch.other_call = std::chrono::milliseconds(1000);
  auto t0 = std::chrono::steady_clock::now();
  auto out = run({call("s", "mcp_peer_sleep", {{"seconds", 5}}), call("e", "mcp_peer_echo", {{"m", 1}}),
                  call("f", "mcp_peer_fail", json::object()), call("n", "mcp_nobody_x", json::object())});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_TRUE(
      answer(out, "s").starts_with("Error: Tool 'mcp_peer_sleep' timed out after 1 seconds. Try a different approach."))
      << answer(out, "s");
  EXPECT_EQ(answer(out, "e"), R"({"m": 1})");
  EXPECT_TRUE(answer(out, "f").starts_with("Error: it broke")) << answer(out, "f");
  EXPECT_TRUE(answer(out, "n").starts_with("Error: No MCP server found for tool: mcp_nobody_x")) << answer(out, "n");
}

TEST_F(RoundTest, LanguageServerCallsUseTheRunsSet) {
  std::ofstream(workspace / "marker") << "";
  std::vector<lsp::DetectionRow> table = {{{"python", kTests + "/lsp/lsp_peer.py", {"answer"}, {".py"}}, {"marker"}}};
  ::testing::internal::CaptureStdout();
  agent->lsp = lsp::start_language_server(workspace.string(), {}, table);
  ::testing::internal::GetCapturedStdout();
  std::ofstream(workspace / "a.py") << R"([{"severity":1,"message":"broken","code":"E1"}])";
  auto out = run({call("d", "lsp_diagnostics", {{"path", "a.py"}}), call("x", "lsp_other", json::object())});
  EXPECT_EQ(answer(out, "d"), "⚠️ 1 diagnostic(s):\n  L1:1 broken (error) [E1]");
  EXPECT_EQ(answer(out, "x"), "Error: Unknown LSP tool 'lsp_other'");
}

}  // namespace
}  // namespace varnel::dispatch::testing
