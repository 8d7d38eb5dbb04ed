// A tool's arguments read as its own record: which member is missing first, what a member
// of the wrong form reads as, and a path argument that only a judgement of it yields.
#include <gtest/gtest.h>

#include "tool_fixture.hpp"
#include "tools/args.hpp"
#include "tools/tool_paths.hpp"

using namespace varnel::tools::test;
using varnel::json;

namespace varnel::tools {
namespace {

struct PathProbe {
  std::optional<ToolPath> path;
};
VARNEL_RECORD(PathProbe, field("path", &T::path))

TEST_F(ToolTest, AMissingOrMistypedArgumentIsNamedInTheOrderTheToolReadsIt) {
  struct Case {
    const char* tool;
    json args;
    const char* text;
  };
  const Case cases[] = {
      {"edit_file", json::object(), "Missing 'path' argument"},
      {"edit_file", {{"path", 7}, {"old_text", "a"}, {"new_text", "b"}}, "Missing 'path' argument"},
      {"edit_file", {{"path", "a.txt"}, {"new_text", "b"}}, "Missing 'old_text' argument"},
      {"edit_file", {{"path", "a.txt"}, {"old_text", "a"}, {"new_text", nullptr}}, "Missing 'new_text' argument"},
      {"write_file", {{"path", "a.txt"}, {"content", 3}}, "Missing 'content' argument"},
      {"multi_edit_file", {{"path", "a.txt"}, {"edits", "x"}}, "Missing 'edits' array argument"},
      {"apply_patch", {{"patch", false}, {"input", 1}}, "Missing 'patch' argument"},
      {"glob_files", {{"search_path", "."}}, "Missing 'pattern' argument"},
      {"search_files", {{"query", json::array()}}, "Missing 'query' argument"},
      {"read_file", json::array({"path", "a.txt"}), "Missing 'path' argument"},
      {"run_shell", {{"command", {{"sh", "ls"}}}}, "Missing 'command' argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(err(c.tool, c.args), c.text);
  }
}

TEST_F(ToolTest, APathIsJudgedWhenItIsTakenAndOnlyThen) {
  const auto given = [](json v) { return protocol::read_arg_record<PathProbe>(json{{"path", std::move(v)}}).path; };
  EXPECT_FALSE(given(5));
  EXPECT_FALSE(given(nullptr));
  EXPECT_FALSE(given(json::array({"a.txt"})));

  const std::optional<std::string> w = ws;
  auto nul = given(std::string("a\0b", 3));
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->to_read(w).error(), kNulInPath);
  EXPECT_EQ(nul->to_write(w).error(), kNulInPath);

  auto inside = given("notes/a.txt");
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside->to_read(w), (fs::path(ws) / "notes/a.txt").string());
  EXPECT_EQ(*inside->to_write(w), (fs::path(ws) / "notes/a.txt").string());

  // Outside the workspace a read is judged by the private files alone; a write is refused.
  auto outside = given("/tmp/elsewhere.txt");
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside->to_read(w), "/tmp/elsewhere.txt");
  auto refused = outside->to_write(w);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Write denied"), std::string::npos) << refused.error();

  // No folder named is the workspace; one named counts from it.
  EXPECT_EQ(*folder_of(std::nullopt, w), ws);
  EXPECT_EQ(*folder_of(given("src"), w), (fs::path(ws) / "src").string());
}

}  // namespace
}  // namespace varnel::tools
