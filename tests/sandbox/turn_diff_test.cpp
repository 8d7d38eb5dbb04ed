/*
 * Records groups of file changes under a scope name and compares the text rendered from them. The
 * receipts outlive the single calls and are found again only through the scope, so each test uses
 * a scope of its own. Recording comes first, and a successful rendering empties the scope, so a
 * second one returns nothing. The small builders below keep the groups short enough to read beside
 * the expected text.
 */
#include "sandbox/turn_diff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnel::sandbox {
namespace {

// The tool name is fixed, which is why "tool=apply_patch" stands in every expected header.
MutationGroup group(std::string id, std::vector<MutationEntry> entries) {
  MutationGroup g;
  g.id = std::move(id);
  g.tool_name = "apply_patch";
  g.entries = std::move(entries);
  return g;
}
// A missing side is nullopt, as for the old content of an added file; an empty string means a file
// that exists and is empty.
MutationEntry change(std::string path, std::string action, std::optional<std::string> before,
                     std::optional<std::string> after) {
  MutationEntry e;
  e.path = std::move(path);
  e.action = std::move(action);
  e.original_content = std::move(before);
  e.new_content = std::move(after);
  return e;
}
// Builds one line per number, both ends included, with the line numbered `at` replaced: (1, 100,
// "changed", 50) gives 100 lines of which only the 50th differs. The default -1 replaces nothing
// in the ranges used here.
std::string numbered(int from, int to, const std::string& changed_at = "", int at = -1) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i == at ? changed_at : "line " + std::to_string(i)) + "\n";
  return out;
}

// A hunk covers just the lines between the common start and the common end. In a.txt 49 equal
// lines precede the change, hence "-50,1 +50,1"; in b.txt two lines are shared and two inserted,
// hence "-3,0 +3,2". In crlf.txt the lines differ only by a carriage return, which must stay
// visible in the removed line.
TEST(TurnDiff, UpdatesShowOneHunkWithoutContext) {
  const std::string scope = "task-hunks";
  record_mutation_receipt(
      scope, 5,
      group("mgr_1",
            {change("src/deep/a.txt", "update", numbered(1, 100), numbered(1, 100, "changed", 50)),
             change("b.txt", "update", "x\ny\n", "x\ny\nz\nw\n"), change("crlf.txt", "update", "a\r\nb\n", "a\nb\n")}));
  auto text = render_turn_diff(scope);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Turn 5 attributed file changes (from mutation receipts only):\n"
            "\n--- src/deep/a.txt (update) group=mgr_1 tool=apply_patch\n"
            "--- a.txt\n+++ a.txt\n@@ -50,1 +50,1 @@\n-line 50\n+changed\n"
            "\n--- b.txt (update) group=mgr_1 tool=apply_patch\n"
            "--- b.txt\n+++ b.txt\n@@ -3,0 +3,2 @@\n+z\n+w\n"
            "\n--- crlf.txt (update) group=mgr_1 tool=apply_patch\n"
            "--- crlf.txt\n+++ crlf.txt\n@@ -1,1 +1,1 @@\n-a\r\n+a\n");
  EXPECT_FALSE(render_turn_diff(scope));  // rendering takes the receipts out
}

TEST(TurnDiff, TurnsReplaceEachOtherAndTurnZeroAppends) {
  const std::string scope = delegation_scope("task-turns");
  EXPECT_EQ(scope, "task-turns::deleg");
  record_mutation_receipt(scope, 5, group("g5", {change("old.txt", "add", std::nullopt, "old")}));
  // A receipt of a new turn drops those of the previous one, so old.txt is missing from the text.
  // The receipt with turn 0 joins what is stored and leaves the heading at turn 6.
  record_mutation_receipt(scope, 6, group("g6", {change("new.txt", "delete", "gone\r\n", std::nullopt)}));
  record_mutation_receipt(scope, 0, group("g0", {change("notes.txt", "add", std::nullopt, "")}));
  auto text = render_turn_diff(scope);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Turn 6 attributed file changes (from mutation receipts only):\n"
            "\n--- new.txt (delete) group=g6 tool=apply_patch\n--- new.txt\n-gone\n"
            "\n--- notes.txt (add) group=g0 tool=apply_patch\n+++ notes.txt\n");
  // An empty scope keeps nothing, so there is nothing to render.
  record_mutation_receipt("", 1, group("g", {change("x", "add", std::nullopt, "x")}));
  EXPECT_FALSE(render_turn_diff(""));
}

TEST(TurnDiff, LimitsPerReceiptAndPerRendering) {
  const std::string scope = "task-limits";
  record_mutation_receipt(scope, 1, group("g", {change("short.txt", "add", std::nullopt, numbered(1, 300))}));
  auto text = render_turn_diff(scope);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("+line 80\n"), std::string::npos);
  EXPECT_EQ(text->find("+line 81\n"), std::string::npos);

  // Each line takes over 100 bytes, so the 60 old lines come to more than 6,000 and the 2,500-byte
  // limit falls among them. Three such receipts make about 7,500 bytes, still under 8,000; the
  // fourth passes the limit, so f4 must not appear.
  const std::string wide(100, 'w');
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += wide + std::to_string(i) + "\n";
  std::vector<MutationEntry> many;
  for (int i = 0; i < 6; ++i) many.push_back(change("f" + std::to_string(i), "update", lines, "other\n"));
  record_mutation_receipt(scope, 2, group("g", many));
  text = render_turn_diff(scope);
  ASSERT_TRUE(text);
  // Each receipt stops in its "-" part at 2500 bytes; the rendering stops after the
  // receipt that passes 8000 bytes.
  EXPECT_NE(text->find("-…\n\n--- f1"), std::string::npos);
  // The new content would follow the removed lines, which already used up the receipt's share.
  EXPECT_EQ(text->find("+other"), std::string::npos);
  EXPECT_TRUE(text->ends_with("-…\n\n…(turn diff truncated)\n")) << text->substr(text->size() - 40);
  EXPECT_EQ(text->find("--- f4 "), std::string::npos);
}

}  // namespace
}  // namespace varnel::sandbox
