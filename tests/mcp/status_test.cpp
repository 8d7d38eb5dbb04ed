/*
 * Writes a varnel.json into a temporary workspace and compares the entries that get_mcp_status
 * returns through a dispatcher, before and after the file exists.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipc/dispatcher.hpp"
#include "mcp/commands.hpp"

namespace varnel::mcp {
namespace {

TEST(McpStatus, EntriesOfTheConfiguration) {
  char tmpl[] = "/tmp/mcp-status-XXXXXX";
  std::filesystem::path ws = mkdtemp(tmpl);
  // Jobs run inline on the calling thread, so the test needs no worker.
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), [](const std::function<void()>& job) { job(); });
  register_commands(d);
  // A workspace without a configuration file gives an empty list and no error.
  auto empty = d.call("get_mcp_status", {{"workspace", ws.string()}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), "[]");
  std::ofstream(ws / "varnel.json") << R"({"mcp":{
    "fs":{"type":"local","command":["mcp-server-filesystem","/a b","x"]},
    "off":{"type":"local","command":["srv"],"enabled":false},
    "far":{"type":"remote","url":"https://example.invalid/mcp","command":["ignored"]}}})";
  auto r = d.call("get_mcp_status", {{"workspace", ws.string()}});
  ASSERT_TRUE(r) << r.error();
  // Entries come sorted by name, not in file order. The command is for display: its words are
  // joined by spaces without quotes, and a remote entry shows its url even if it has a command.
  EXPECT_EQ(
      r->dump(),
      R"([{"command":"https://example.invalid/mcp","enabled":true,"name":"far","status":"configured","type":"remote"},)"
      R"({"command":"mcp-server-filesystem /a b x","enabled":true,"name":"fs","status":"configured","type":"local"},)"
      R"({"command":"srv","enabled":false,"name":"off","status":"disabled","type":"local"}])");
  std::filesystem::remove_all(ws);
}

}  // namespace
}  // namespace varnel::mcp
