/*
 * Checks the functions that read meaning out of a user's words: whether a message redirects the
 * work, what a goal should deliver, how large it is and which figures it names. It also covers the
 * short texts built from such values and the scoring and fingerprinting of evidence. The inputs
 * are English and Chinese, and many rows come in near-equal pairs where one word, space or
 * character turns the answer. Functions that take tools::definitions() get the same definitions
 * throughout. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "context/deliverables.hpp"
#include "context/evidence.hpp"
#include "context/goal_words.hpp"
#include "context/intent.hpp"
#include "tools/definitions.hpp"

using namespace varnel;
using namespace varnel::context;

// Bare assent or a word to go on is no redirection, and neither is an empty message. Case and
// outer spaces do not matter. A short word counts only as the whole message: "stop" alone does not
// redirect, but "please stop now" does.
TEST(IntentWords, FollowupClassificationTable) {
  struct Case {
    const char* text;
    bool redirects;
  } cases[] = {{"OK", false},
               {"  ok  ", false},
               {"继续", false},
               {"Start Execution", false},
               {"Continue from the last checkpoint and finish", false},
               {"不要改README", true},
               {"please make the header blue", true},
               {"stop", false},
               {"please stop now", true},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(classify_followup_message(c.text), c.redirects) << c.text;
}

TEST(IntentWords, KeywordTestsTable) {
  EXPECT_TRUE(is_clarification_question("有哪些风险？"));
  EXPECT_FALSE(is_clarification_question("帮我修复登录"));
  EXPECT_FALSE(is_clarification_question("what prefix does it use?"));
  EXPECT_FALSE(is_clarification_question(std::string(81, 'a')));
  EXPECT_FALSE(is_clarification_question("检查并总结一下"));
  EXPECT_TRUE(wants_new_sop_flow("Save this as SOP", tools::definitions()));
  // The marker in front turns off the very sentence that was accepted above.
  EXPECT_FALSE(wants_new_sop_flow("[SOP_HANDOFF] Save this as SOP", tools::definitions()));
  // Naming a flow is not enough. This asks for a flow chart to be drawn, while the next line asks
  // for the flow to be saved.
  EXPECT_FALSE(wants_new_sop_flow("画一个流程图", tools::definitions()));
  EXPECT_TRUE(wants_new_sop_flow("把这个流程保存下来", tools::definitions()));
  EXPECT_FALSE(wants_new_sop_flow("sop only", tools::definitions()));
  EXPECT_TRUE(declares_no_change("No code changes were needed"));
  EXPECT_TRUE(is_destructive_db_operation("DROP TABLE users;"));
  EXPECT_FALSE(is_destructive_db_operation("drop  table users"));
  EXPECT_FALSE(is_destructive_db_operation("truncate logs"));
}

TEST(IntentWords, TextBuilders) {
  // An original goal that equals the current one after trimming adds nothing, so the reminder
  // reads as if none had been given.
  EXPECT_EQ(task_reminder("g", " g "), task_reminder("g", ""));
  EXPECT_NE(task_reminder("new", "old").find("\n(Originally started as: \"old\")"), std::string::npos);
  EXPECT_EQ(extract_quoted_path("denied: path 'src/a.rs' is outside"), "src/a.rs");
  // A quote that is never closed gives no path, whereas an empty pair of quotes gives a path that
  // is empty. Callers must tell the two apart.
  EXPECT_EQ(extract_quoted_path("path 'src/a.rs"), std::nullopt);
  EXPECT_EQ(extract_quoted_path("path ''"), "");
  EXPECT_EQ(sop_definition_path("x\r\nSOP definition file (edit only this file): /a/b.json \n"), "/a/b.json");
  // The first marker line has nothing after it, and that settles the result: the path on the
  // second line is not taken up.
  EXPECT_EQ(
      sop_definition_path("SOP definition file (edit only this file):\nSOP definition file (edit only this file): x"),
      std::nullopt);
  // The marker must open its line, so two spaces before it are enough to hide it.
  EXPECT_EQ(sop_definition_path("  SOP definition file (edit only this file): x"), std::nullopt);
  EXPECT_EQ(progress_line(12, 3, 7, "Write tests"), "Still working — step 12. Plan 3/7. Next: Write tests.");
  // With a plan of 0 steps the plan part is left out, and the same goes for a missing next step.
  EXPECT_EQ(progress_line(4, 0, 0, std::nullopt), "Still working — step 4.");
  EXPECT_EQ(progress_line(4, 0, 0, "Deploy"), "Still working — step 4. Next: Deploy.");
}

// Several rows match more than one kind and so fix which wins. Wishing to talk first beats the
// report in the same sentence, a report beats a bug fix, and a review beats the fixes that follow
// it. Only "Build the app" is a code change; "run the build" uses the same word and is none.
TEST(Deliverables, KindTable) {
  struct Case {
    const char* goal;
    DeliverableKind kind;
  } cases[] = {{"写一份报告并修复bug", DeliverableKind::DocumentFile},
               {"review the login code and fix issues", DeliverableKind::ReviewSummary},
               {"Fix the crash", DeliverableKind::CodeChange},
               {"先聊聊这个方案，写个报告", DeliverableKind::None},
               {"Save results to OUT.PDF", DeliverableKind::DocumentFile},
               {"Build the app", DeliverableKind::CodeChange},
               {"run the build", DeliverableKind::None}};
  for (const auto& c : cases) EXPECT_EQ(infer_deliverable_kind(c.goal), c.kind) << c.goal;
  EXPECT_EQ(goal_deliverable_extensions("Save results to OUT.PDF"), std::vector<std::string>{".pdf"});
}

// Each inner list holds names that stand for one another, joined by "or" or 或, and names joined by
// "and" get a list each. Folders are dropped for both kinds of slash. Names that differ only in
// case are one file, kept in its first spelling. The row with 90 letters shows that "or" does not
// join names that stand far apart.
TEST(Deliverables, FileGroupsTable) {
  using Groups = std::vector<std::vector<std::string>>;
  struct Case {
    std::string goal;
    Groups groups;
  } cases[] = {
      {"Write docs/Summary.MD or summary.txt", {{"Summary.MD", "summary.txt"}}},
      {"Write a.md and b.md", {{"a.md"}, {"b.md"}}},
      {"a.md 或 b.md", {{"a.md", "b.md"}}},
      {"report.md " + std::string(90, 'x') + " or notes.md", {{"report.md"}, {"notes.md"}}},
      {"A.md or a.md", {{"A.md"}}},
      {"a.md, then later a.MD", {{"a.md"}}},
      {"C:\\work\\out\\plan.docx", {{"plan.docx"}}},
      {"notes.mdx", {{"notes.md"}}},
      {"report.docs", {{"report.doc"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(goal_deliverable_files(c.goal), c.groups) << c.goal;
  EXPECT_EQ(goal_deliverable_extensions("Write docs/Summary.MD or summary.txt"),
            (std::vector<std::string>{".md", ".txt"}));
}

TEST(Deliverables, ModeAndTreeDecisions) {
  EXPECT_FALSE(needs_agent_mode("review this design"));
  EXPECT_TRUE(needs_agent_mode("review this design and fix it"));
  EXPECT_TRUE(needs_agent_mode("make slides.pptx"));
  EXPECT_TRUE(needs_agent_mode("what's new?"));
  // Asking for a task tree outweighs the wish to talk first, which alone gives none.
  EXPECT_TRUE(needs_task_tree("", "先聊聊，给我任务树", tools::definitions()));
  EXPECT_FALSE(needs_task_tree("", "先聊聊", tools::definitions()));
  EXPECT_TRUE(
      needs_task_tree("", "fix the bug across the whole platform", tools::definitions()));  // code change, large scope
  EXPECT_FALSE(needs_task_tree("", "fix the bug", tools::definitions()));
  EXPECT_EQ(salient_figures("Revenue $1,200.50k up 12.5% and 7%"),
            (std::vector<std::string>{"$1,200.50k", "12.5%", "7%"}));
}

// Figures are returned as written, with their commas and the case of their suffix, in the order of
// the text. The dollar sign must stand directly before a digit, so "$ 5", "5$" and "$x" give
// nothing.
TEST(GoalWords, SalientFiguresTable) {
  struct Case {
    const char* text;
    std::vector<std::string> figures;
  } cases[] = {
      {"$5 and $1.2M and $3b", {"$5", "$1.2M", "$3b"}},
      {"$12,000 raised", {"$12,000"}},
      {"growth 35% vs 4.5 % last year", {"35%"}},  // a space breaks the percentage
      {"a5% and 100%", {"100%"}},                  // a percentage starts at a word boundary
      {"$ 5 or 5$ or $x", {}},
      {"$2.5kg", {"$2.5k"}},
  };
  for (const auto& c : cases) EXPECT_EQ(salient_figures(c.text), c.figures) << c.text;
}

TEST(GoalWords, SizingTable) {
  EXPECT_TRUE(is_large_scope_goal("给我任务树，先聊聊", tools::definitions()));
  // Length alone makes a goal large from 161 characters on; 160 is still small.
  EXPECT_TRUE(is_large_scope_goal(std::string(161, 'a'), tools::definitions()));
  EXPECT_FALSE(is_large_scope_goal(std::string(160, 'a'), tools::definitions()));
  EXPECT_TRUE(is_large_scope_goal("Add an Integration Test", tools::definitions()));
  EXPECT_TRUE(has_complex_goal_keyword(std::string(121, 'a'), tools::definitions()));
  // Asking to refactor does not make this goal complex while it also names a document file.
  EXPECT_FALSE(has_complex_goal_keyword("write a report in summary.docx and refactor", tools::definitions()));
  EXPECT_TRUE(names_document_file("write a report in summary.docx", tools::definitions()));
}

TEST(Evidence, RankingScores) {
  EXPECT_TRUE(rank_evidence_entries({}, 1).empty());
  std::vector<EvidenceEntry> one{{"E001", "t", "c", "s", "x", 0.5f, 0, "open"}};
  // A largest count of 0 still gives a scale of 1, not 0.
  EXPECT_EQ(evidence_scale(one), 1.0f);
  EXPECT_FLOAT_EQ(rank_evidence_entries(one, 1)[0].score, 0.3f);
  std::vector<EvidenceEntry> two{{"E001", "t", "c", "s", "x", 1.0f, 10, "resolved"},
                                 {"E002", "t", "c", "s", "x", 0.5f, 0, "Resolved"}};
  auto r = rank_evidence_entries(two, evidence_scale(two));
  EXPECT_FLOAT_EQ(r[0].score, 0.2f);
  // This equals the score of the open entry above, so "Resolved" with a capital is not taken as
  // resolved. The lower-case status pulls the first entry down to 0.2 despite its higher numbers.
  EXPECT_FLOAT_EQ(r[1].score, 0.3f);
  // Results point into the caller's vector, which must outlive them and not be resized. They do
  // not come highest score first: 0.2 stands before 0.3 here.
  EXPECT_EQ(r[1].entry, &two[1]);
}

TEST(Evidence, FingerprintVectors) {
  EXPECT_EQ(tool_call_fingerprint("read_file", json::object()).hash, "5477a4babbc26733");
  EXPECT_EQ(tool_call_fingerprint("read_file", json{{"path", "a.txt"}}).hash, "c837e7080dcc05fd");
  auto a = json::parse(R"({"b":1,"a":{"y":2,"x":3}})");
  auto b = json::parse(R"({"a":{"x":3,"y":2},"b":1})");
  // The hash covers the arguments alone, so tools x and y share it, and the tool's name must be
  // compared as well. Key order drops out at every depth because the library sorts keys.
  EXPECT_EQ(tool_call_fingerprint("x", a).hash, tool_call_fingerprint("y", b).hash);
  EXPECT_EQ(tool_call_fingerprint("x", a).tool, "x");
}
