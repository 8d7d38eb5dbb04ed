/*
 * Tests the rules that tie a recorded tool call to a step of the plan. A call is classed as recon
 * or change by its tool name, and its target comes from the recorded path or else from its
 * arguments. Targets and file names found in free text are brought to one normal form, and the
 * matcher uses them together with the node id to decide whether a call belongs to a step. The
 * cases move from these small helpers up to the matcher.
 */
#include <gtest/gtest.h>

#include "learning/operations.hpp"
#include "support/defined_tools.hpp"

using namespace varnel::learning;
using varnel::store::RecordedOperation;
using varnel::store::TaskNodeRecord;

namespace {

RecordedOperation op(std::string tool, std::optional<std::string> path, std::optional<std::string> args) {
  return RecordedOperation{std::move(tool), std::move(path), std::move(args), "2026-01-01 00:00:00"};
}

// Makes a pending execution step in which only the id and the texts a match can draw on vary.
TaskNodeRecord step(std::string id, std::string label, std::optional<std::string> files = std::nullopt,
                    std::optional<std::string> description = std::nullopt) {
  TaskNodeRecord r;
  r.id = std::move(id);
  r.label = std::move(label);
  r.node_type = "execution";
  r.status = "pending";
  r.files_json = std::move(files);
  r.description = std::move(description);
  return r;
}

}  // namespace

// Names are compared exactly, so a capital letter or a trailing space puts a tool in neither
// class. complete_node is in neither class as well, which shows that the two do not cover every
// tool.
TEST(OperationClass, ExactNamesOnly) {
  struct Case {
    const char* tool;
    bool recon, change;
  } cases[] = {{"read_file", true, false},  {"fetch_api_response", true, false},  {"lsp_diagnostics", true, false},
               {"run_shell", false, true},  {"execute_hammerspoon", false, true}, {"apply_patch", false, true},
               {"Read_File", false, false}, {"read_file ", false, false},         {"complete_node", false, false},
               {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_recon_tool(c.tool, *varnel::testing::defined_tool_table()), c.recon) << c.tool;
    EXPECT_EQ(is_change_tool(c.tool, *varnel::testing::defined_tool_table()), c.change) << c.tool;
  }
}

// A non-empty path wins and is returned unchanged. Otherwise the arguments are searched, skipping
// values that are not strings: with "path" set to 3, the target is "b.txt" from "file_path", ahead
// of the command. Arguments that are not a JSON object, or that hold only "query", give no target.
TEST(OperationTarget, PathThenArgumentKeys) {
  struct Case {
    std::optional<std::string> path, args, want;
  } cases[] = {
      {"C:\\Src\\Main.RS", R"({"path":"x"})", "C:\\Src\\Main.RS"},
      {"", R"({"path":3,"file_path":"b.txt","command":"ls"})", "b.txt"},
      {std::nullopt, R"({"command":"make test"})", "make test"},
      {"", "not json", std::nullopt},
      {std::nullopt, R"(["path","a.rs"])", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, R"({"query":"how"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(operation_target(op("edit_file", c.path, c.args)), c.want) << c.args.value_or("-");
}

TEST(PathKeys, NormalFormAndFileName) {
  EXPECT_EQ(normalize_path_key("  \\Src\\Deep/Main.RS/ "), "src/deep/main.rs");
  // Normalising a key that is already normal must change nothing, so keys can be passed through it
  // again.
  EXPECT_EQ(normalize_path_key(normalize_path_key(" /A/B/ ")), "a/b");
  EXPECT_EQ(normalize_path_key("///"), "");
  EXPECT_EQ(normalize_path_key("ÄÖ/Ü.md"), "äö/ü.md");
  EXPECT_EQ(path_file_name("/Src/Main.rs"), "main.rs");
  EXPECT_EQ(path_file_name("README.md"), "readme.md");
  EXPECT_EQ(path_file_name("  "), "");
}

// Backticks and a final full stop are ignored. The extension may have up to eight characters, so
// "ab.abcdefgh" passes and one letter more fails; a number such as "12.5" is not a file name.
TEST(PathKeys, LooksLikeFileName) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"main.rs", true},       {"README.md", true},   {"a1.b", true},      {"`notes.txt`.", true},
               {"x.rs", false},         {"12.5", false},       {"a-b.c-d", false},  {"doc.md:12", false},
               {"ab.abcdefghi", false}, {"ab.abcdefgh", true}, {"Makefile", false}, {"http://x.io", false},
               {"ab.", false}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_file_name(c.text), c.want) << c.text;
}

// Mentions come back normalised, in order and with repeats, so lib.rs is listed twice. The one
// with a line number, docs/API.md:12, is passed over, as are .gitignore and a.rs.
TEST(PathKeys, FileMentions) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V want;
  } cases[] = {
      {"Edit ./src/main.rs, then check (docs/API.md:12).", V{"src/main.rs"}},
      {"Touch .gitignore and Cargo.toml", V{"cargo.toml"}},
      {"See https://example.com/guide/intro.html now", V{"https://example.com/guide/intro.html"}},
      {"a.rs|lib.rs;lib.rs", V{"lib.rs", "lib.rs"}},
      {"##Notes.md:: and `Build.Gradle`", V{"notes.md", "build.gradle"}},
      {"", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_mentions(c.text), c.want) << c.text;
}

// A matching node id is enough without a target. For files, the same name in another folder also
// matches, so lib/app.ts fits src/app.ts. One non-string entry makes the whole files_json list
// unusable, and then only names mentioned in the label or description can still match.
TEST(StepMatching, NodeIdFilesAndMentions) {
  auto args_node = [](const char* id) { return std::string(R"({"node_id":")") + id + "\"}"; };
  struct Case {
    const char* name;
    RecordedOperation o;
    TaskNodeRecord s;
    bool want;
  } cases[] = {
      {"node id without a target", op("complete_node", std::nullopt, args_node("n1")), step("n1", "Do it"), true},
      {"other node id", op("complete_node", std::nullopt, args_node("n2")), step("n1", "Do it"), false},
      {"longer absolute path", op("edit_file", "/home/u/proj/src/App.ts", std::nullopt),
       step("n1", "Fix", R"(["src/app.ts"])"), true},
      {"same name elsewhere", op("edit_file", "lib/app.ts", std::nullopt), step("n1", "Fix", R"(["src/app.ts"])"),
       true},
      {"files_json with a non-string", op("edit_file", "src/app.ts", std::nullopt),
       step("n1", "Fix", R"(["src/app.ts", 3])"), false},
      {"mention in the description", op("write_file", "docs/README.md", std::nullopt),
       step("n1", "Docs", std::nullopt, "Update README.md with usage"), true},
      {"no file named", op("write_file", "a/b.txt", std::nullopt), step("n1", "Write the tests"), false},
      {"no target", op("run_shell", std::nullopt, R"({"cwd":"x"})"), step("n1", "Run main.rs"), false},
      {"command as target", op("run_shell", std::nullopt, R"({"command":"main.rs"})"), step("n1", "Run main.rs"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_matches_step(c.o, c.s), c.want) << c.name;
}
