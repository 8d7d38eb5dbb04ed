// The sandbox's per-tool rules across every built-in tool, as the tools' traits drive them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sandbox/agents_rules.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/tool_summaries.hpp"
#include "tools/definitions.hpp"
#include "traits_named.hpp"

namespace varnel::sandbox {
namespace {

// Takes the flag from the tool's own traits; a name that is not defined gets the default traits
// and so counts as not read-only.
bool is_readonly_tool(std::string_view name) { return testfx::traits_named(name).read_only; }

TEST(ToolTraits, ReadOnlyToolsAreTheNamedNine) {
  const std::set<std::string> read_only = {"read_url",     "read_file",     "glob_files",
                                           "web_search",   "browse_url",    "search_files",
                                           "image_search", "analyze_image", "list_directory"};
  // Counted so that the loop cannot pass on an empty or shortened table; adding a built-in tool
  // means updating the total below and, if it only reads, the set above.
  std::size_t builtins = 0;
  for (const auto* e : varnel::testing::defined_tool_table()->entries()) {
    ++builtins;
    EXPECT_EQ(is_readonly_tool(e->name), read_only.contains(e->name)) << e->name;
  }
  EXPECT_EQ(builtins, 35u);
  // Resembling a read-only tool's name is not enough.
  EXPECT_FALSE(is_readonly_tool("mcp_read_file"));
}

TEST(ToolTraits, OnlyTheWritingToolsHaveTargets) {
  // Every tool gets the same three path-like arguments, so a tool that reads "path" or saves to
  // "save_path" would show up here if its traits wrongly declared a target.
  const json args = {{"path", "a.txt"}, {"save_path", "b.bin"}, {"search_path", "src"}};
  for (const auto* e : varnel::testing::defined_tool_table()->entries()) {
    const bool writes = e->name == "write_file" || e->name == "edit_file" || e->name == "multi_edit_file";
    EXPECT_EQ(tool_call_target_paths(e->traits, args, "/ws").size(), writes ? 1u : 0u) << e->name;
  }
}

// The arguments hold several plausible values, which proves that the bare name comes from the
// traits and not from a lack of anything to show.
TEST(ToolTraits, SummariesOfToolsWithoutOneAreTheirName) {
  const json args = {{"path", "p"}, {"query", "q"}, {"command", "c"}, {"url", "u"}};
  for (const char* name : {"analyze_image", "list_directory", "download_file", "web_search", "task_complete"})
    EXPECT_EQ(describe_tool_call(name, testfx::traits_named(name), args), name);
  EXPECT_EQ(describe_tool_call("glob_files", testfx::traits_named("glob_files"), json{{"pattern", "*.rs"}}),
            "glob_files(*.rs)");
  EXPECT_EQ(describe_tool_call("multi_edit_file", testfx::traits_named("multi_edit_file"), args), "multi_edit_file(p)");
}

}  // namespace
}  // namespace varnel::sandbox
