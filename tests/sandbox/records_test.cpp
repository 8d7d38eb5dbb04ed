/*
 * Checks the helpers that record and describe what tools did: mutation groups stashed by task,
 * filters over file changes, one-line call summaries, text classifiers and walks over task-tree
 * JSON. Most are fed small literal inputs and compared directly. The stash and the two scanning
 * helpers keep state between calls, so the order of the calls in those tests matters.
 */
#include <gtest/gtest.h>

#include "sandbox/classifiers.hpp"
#include "sandbox/mutation_groups.hpp"
#include "sandbox/task_tree_checks.hpp"
#include "sandbox/tool_summaries.hpp"
#include "traits_named.hpp"

namespace varnel::sandbox {
namespace {

TEST(MutationGroups, IdsIncreaseAndTheStashHoldsOnePerTask) {
  auto a = new_mutation_group("apply_patch", "t");
  auto b = new_mutation_group("apply_patch");
  ASSERT_TRUE(a.id.starts_with("mgr_"));
  // The four-character prefix is cut off and the rest compared as numbers, since as text "mgr_10"
  // would sort before "mgr_9".
  EXPECT_LT(std::stoull(a.id.substr(4)), std::stoull(b.id.substr(4)));
  EXPECT_FALSE(b.task_id);
  // An outcome stashed under an empty task id is not kept.
  stash_patch_outcome("", a);
  EXPECT_FALSE(take_patch_outcome(""));
  stash_patch_outcome("t", a);
  // The second stash replaces the first, and taking it empties the slot.
  stash_patch_outcome("t", b);
  auto got = take_patch_outcome("t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, b.id);
  EXPECT_FALSE(take_patch_outcome("t"));
  discard_patch_outcome("none");
  stash_patch_outcome("t", a);
  discard_patch_outcome("t");
  EXPECT_FALSE(take_patch_outcome("t"));
}

TEST(FileChangeFilters, WrittenKindsOnly) {
  std::vector<FileChange> c{
      {"a", "created", "py"}, {"b", "deleted", ""}, {"c", "modified", "rust"}, {"d", "read", ""}, {"e", "Created", ""}};
  EXPECT_EQ(written_file_paths(c), (std::vector<std::string>{"a", "c"}));
  // Walks from the end with a limit of 1: e is skipped because "Created" does not match in case, d
  // was only read, so c is the hit.
  auto rev = written_file_changes_rev(c, 1);
  ASSERT_EQ(rev.size(), 1u);
  EXPECT_EQ(rev[0]->path, "c");
  EXPECT_EQ(written_file_changes(c).size(), 2u);
  EXPECT_TRUE(is_code_file_change(c[0]));
  EXPECT_FALSE(is_code_file_change(c[1]));
}

TEST(Summaries, DescribeKeysAndPairs) {
  EXPECT_EQ(describe_tool_call("run_shell", testfx::traits_named("run_shell"), json::object()), "run_shell:");
  EXPECT_EQ(describe_tool_call("read_file", testfx::traits_named("read_file"), json{{"path", std::string(60, 'p')}}),
            "read_file(" + std::string(48, 'p') + ")");
  // A pattern that is present but null still wins over query and leaves the brackets empty; query
  // is used when pattern is absent, as in the next check.
  EXPECT_EQ(describe_tool_call("search_files", testfx::traits_named("search_files"),
                               json{{"pattern", nullptr}, {"query", "q"}}),
            "search_files()");
  EXPECT_EQ(describe_tool_call("search_files", testfx::traits_named("search_files"), json{{"query", "q"}}),
            "search_files(q)");
  EXPECT_EQ(describe_tool_call("apply_patch", testfx::traits_named("apply_patch"), json::object()), "apply_patch()");
  EXPECT_EQ(web_search_query_key("  Sqlite   WAL\tmode "), "web_search_query:sqlite wal mode");
  EXPECT_FALSE(web_search_query_key("   "));
  EXPECT_FALSE(web_search_query_key(""));
  auto pairs = collect_edit_pairs(json::parse(R"([{"old_text": "a"}, 5])"));
  // The bare 5 still produces a pair with empty text, so the pairs line up with the input entries.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].old_text, "a");
  EXPECT_EQ(pairs[1].new_text, "");
}

TEST(Classifiers, WordTables) {
  EXPECT_TRUE(classify_script_write("TRUNCATE TABLE users", std::nullopt));
  EXPECT_FALSE(classify_script_write("truncate the title", std::nullopt));
  // This text holds both words but not side by side, so it is no match; the docx import does not
  // hide the real statement in the next check.
  EXPECT_FALSE(classify_script_write("from docx import Document\ntruncate a table", "gen.PY"));
  EXPECT_TRUE(classify_script_write("from docx import x\nTRUNCATE TABLE t", "gen.py"));
  // The word decides, not the count before it.
  EXPECT_TRUE(is_error_line("0 errors"));
  EXPECT_TRUE(is_error_line("Traceback (most recent call last):"));
  for (auto p : {"a.rs", "b.ts", ".c", "x.svelte"}) EXPECT_TRUE(is_source_code_path(p)) << p;
  for (auto p : {"a.md", "B.JAVA", "c.hpp", "c"}) EXPECT_FALSE(is_source_code_path(p)) << p;
  ReportLines none("a\nb");
  bool started = false;
  EXPECT_FALSE(find_js_errors_section(none, started));
  ReportLines last("x\r\nJS errors (2):");
  started = false;
  EXPECT_EQ(find_js_errors_section(last, started), "JS errors (2):");
  // With the flag and report left as the first call left them, the section is not returned again.
  EXPECT_FALSE(find_js_errors_section(last, started));
}

// A control tool is told by its traits' kind, as the tools' entries give it.
bool is_not_control_tool(std::string_view name) {
  return testfx::traits_named(name).kind != protocol::ToolKind::Control;
}

TEST(TaskTreeChecks, RootsAndControlTools) {
  auto nodes = json::parse(R"([{"id":"a","parent_id":"x"},{"id":"b","parent_id":5},{"id":"c","parent_id":""}])");
  std::size_t pos = 0;
  EXPECT_TRUE(next_root_node(nodes, pos));
  // The position ends one past the hit: a has a parent and b's parent_id is a number, so both are
  // skipped and c at index 2 is the root.
  EXPECT_EQ(pos, 3u);
  EXPECT_FALSE(next_root_node(nodes, pos));
  // Entries with a non-string name or no function object are passed over without failing the
  // search.
  auto tools = json::parse(R"([{"function":{"name":5}},{"x":1},{"function":{"name":"run_shell","n":2}}])");
  auto* hit = find_tool_call_by_name(tools, "run_shell");
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["function"]["n"], 2);
  EXPECT_FALSE(is_not_control_tool("task_complete"));
  EXPECT_TRUE(is_not_control_tool("task_complete_x"));
  EXPECT_TRUE(is_not_control_tool(""));
}

}  // namespace
}  // namespace varnel::sandbox
