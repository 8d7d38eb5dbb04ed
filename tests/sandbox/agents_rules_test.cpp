/*
 * Checks how the AGENTS.md rules that apply to a file-changing tool call are found and joined into
 * one text. tool_call_target_paths turns the tool and its arguments into paths, and load_agents_md
 * gathers the rule files that apply to each of them. rules_for runs the two in that order on a
 * temporary workspace. Most results are compared as whole strings, which pins the order,
 * separators and cuts as well as the text.
 */
#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "sandbox/agents_rules.hpp"
#include "sandbox_fixture.hpp"
#include "traits_named.hpp"

namespace varnel::sandbox {
namespace {

namespace fs = std::filesystem;
using testfx::traits_named;
using testfx::write_file;

constexpr std::string_view kHeader =
    "]\nNearer overrides win. Priority still: platform safety > user request > these rules > soul > MEMORY.\n\n";

// kHeader begins with the bracket that closes the one opened here. The name is the target's file
// name without its folder: src/main.rs gives main.rs.
std::string header(std::string_view name) {
  return "[AGENTS.md applicable to " + std::string(name) + std::string(kHeader);
}

class AgentsRules : public ::testing::Test {
 protected:
  fs::path ws() const { return dir_.path(); }
  std::string w() const { return ws().string(); }
  std::string rules_for(const std::string& tool, const json& args) {
    return load_agents_md(w(), tool_call_target_paths(traits_named(tool), args, w()));
  }
  testing::TempDir dir_;
};

TEST_F(AgentsRules, TargetsOfEachMutationTool) {
  EXPECT_EQ(tool_call_target_paths(traits_named("edit_file"), json{{"path", "src/a.rs"}}, "/ws"),
            (std::vector<std::string>{"/ws/src/a.rs"}));
  EXPECT_EQ(tool_call_target_paths(traits_named("write_file"), json{{"path", "/abs/b.rs"}}, "/ws"),
            (std::vector<std::string>{"/abs/b.rs"}));
  // A tool that only reads has no targets, and a path that is not a string gives none instead of
  // throwing.
  EXPECT_TRUE(tool_call_target_paths(traits_named("read_file"), json{{"path", "a"}}, "/ws").empty());
  EXPECT_TRUE(tool_call_target_paths(traits_named("edit_file"), json{{"path", 3}}, "/ws").empty());
  // The headers carry a CRLF, indentation and trailing blanks, and b/mod.rs is named twice. The
  // result is trimmed, sorted and free of repeats, and the header text behind a plus sign counts
  // as added content.
  const std::string patch =
      "*** Begin Patch\r\n  *** Update File: b/mod.rs  \n*** Add File: a/mod.rs\n"
      "*** Update File: b/mod.rs\n+*** Delete File: not/a/header\n*** End Patch\n";
  EXPECT_EQ(tool_call_target_paths(traits_named("apply_patch"), json{{"patch", patch}}, "/ws"),
            (std::vector<std::string>{"/ws/a/mod.rs", "/ws/b/mod.rs"}));
  EXPECT_EQ(tool_call_target_paths(traits_named("apply_patch"), json{{"input", patch}}, "").size(), 2u);
  // Read as apply_patch reads it: a "patch" that holds no text leaves the patch to "input".
  EXPECT_EQ(tool_call_target_paths(traits_named("apply_patch"), json{{"patch", 1}, {"input", patch}}, "/ws"),
            (std::vector<std::string>{"/ws/a/mod.rs", "/ws/b/mod.rs"}));
  EXPECT_TRUE(tool_call_target_paths(traits_named("apply_patch"), json{{"patch", 1}}, "/ws").empty());
}

TEST_F(AgentsRules, NestedFilesRootFirstNearestLast) {
  write_file(ws() / "AGENTS.md", "  Use tabs.\n");
  EXPECT_EQ(rules_for("edit_file", json{{"path", "src/main.rs"}}), header("main.rs") + "── ./AGENTS.md ──\nUse tabs.");

  write_file(ws() / "src/AGENTS.override.md", "src override");
  write_file(ws() / "src/AGENTS.md", "src rules");
  write_file(ws() / "src/lib/deep/AGENTS.md", "too deep");
  write_file(ws() / ".varnel/AGENTS.md", "private");
  write_file(ws() / "other/AGENTS.md", "   \n\t");  // white space only: nothing
  // The target lies in src/lib, so the rules in src/lib/deep are not read. Within one folder the
  // override follows AGENTS.md, as later text is meant to win.
  EXPECT_EQ(rules_for("write_file", json{{"path", "src/lib/x.rs"}}),
            header("x.rs") +
                "── .varnel/AGENTS.md ──\nprivate\n\n── ./AGENTS.md ──\nUse tabs.\n\n── src/AGENTS.md ──\nsrc "
                "rules\n\n── src/AGENTS.override.md ──\nsrc override");
  EXPECT_EQ(rules_for("edit_file", json{{"path", "other/y.rs"}}),
            header("y.rs") + "── .varnel/AGENTS.md ──\nprivate\n\n── ./AGENTS.md ──\nUse tabs.");
}

TEST_F(AgentsRules, IdenticalBlocksOnceAndOutsideTargetsByFullPath) {
  write_file(ws() / "AGENTS.md", "root");
  // The two mod.rs targets give the same block, since the header shows only the file name, so it
  // appears once. lib.rs has another header and keeps its own block.
  const std::string patch = "*** Update File: a/mod.rs\n*** Update File: b/mod.rs\n*** Update File: c/lib.rs\n";
  EXPECT_EQ(rules_for("apply_patch", json{{"patch", patch}}),
            header("mod.rs") + "── ./AGENTS.md ──\nroot\n\n———\n\n" + header("lib.rs") + "── ./AGENTS.md ──\nroot");

  testing::TempDir outside;
  write_file(outside.path() / "AGENTS.md", "outside rules");
  auto target = (outside.path() / "f.rs").string();
  // The label shows the resolved path, which differs from the one passed in when the temporary
  // folder is reached through a link.
  auto canon = fs::canonical(outside.path()).string();
  EXPECT_EQ(load_agents_md(w(), {target}),
            header("f.rs") + "── ./AGENTS.md ──\nroot\n\n── " + canon + "/AGENTS.md ──\noutside rules");
  // Without a workspace nothing is loaded, even though a rule file lies beside the target.
  EXPECT_EQ(load_agents_md("", {target}), "");
}

TEST_F(AgentsRules, CapsPerFileAndPerBlock) {
  write_file(ws() / "AGENTS.md", std::string(5000, 'r'));
  auto one = rules_for("edit_file", json{{"path", "a.rs"}});
  // One file is cut to 2000 characters without a marker.
  EXPECT_EQ(one, header("a.rs") + "── ./AGENTS.md ──\n" + std::string(2000, 'r'));
  write_file(ws() / "AGENTS.override.md", std::string(2000, 'o'));
  auto both = rules_for("edit_file", json{{"path", "a.rs"}});
  ASSERT_TRUE(both.ends_with("\n…(AGENTS truncated)\n"));
  // The header and two texts of 2000 pass the block's limit, so 3000 characters stay and the
  // marker comes on top of them.
  EXPECT_EQ(utf8::count(both), 3000 + utf8::count("\n…(AGENTS truncated)\n"));
  EXPECT_TRUE(both.starts_with(header("a.rs")));
  // Over 3,000 bytes but under 3,000 characters: all text kept, the marker still added.
  std::string wide;
  // This letter takes two bytes in UTF-8, so the two files make 4000 bytes but only 2000
  // characters.
  for (int i = 0; i < 1000; ++i) wide += "ж";
  write_file(ws() / "AGENTS.md", wide);
  write_file(ws() / "AGENTS.override.md", wide);
  auto w2 = rules_for("edit_file", json{{"path", "a.rs"}});
  EXPECT_EQ(w2, header("a.rs") + "── ./AGENTS.md ──\n" + wide + "\n\n── ./AGENTS.override.md ──\n" + wide +
                    "\n…(AGENTS truncated)\n");
}

}  // namespace
}  // namespace varnel::sandbox
