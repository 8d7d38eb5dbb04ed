/*
 * Covers the records a mission keeps beside its work, and the checks that size up a goal. Ledgers,
 * regression checks and rules files are written to a temporary workspace and read back, including
 * older layouts and damaged content. The evidence and artifact tests work on lists in memory,
 * where earlier entries decide how a new one is merged, numbered or linked. The goal sizing tests
 * build a small folder tree and change it step by step, so each expectation depends on the files
 * created before it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mission/goal_sizing.hpp"
#include "mission/ledger.hpp"
#include "mission/regression_checks.hpp"
#include "support/temp_home.hpp"
#include "tools/definitions.hpp"

using namespace varnel;
using namespace varnel::mission;
namespace fs = std::filesystem;

// Evidence is merged when tool and signal both match; the call that produced it plays no part. The
// second record therefore refreshes the first, and the third, from another tool, gets its own
// entry.
TEST(Ledger, EvidenceRefreshCapAndIds) {
  std::vector<EvidenceEntry> list;
  record_evidence(list, "get_db_status", "a", "db:issue", "first", 0.75f, 1);
  record_evidence(list, "get_db_status", "b", "db:issue", "second", 0.9f, 2);
  record_evidence(list, "inspect_webpage", "a", "db:issue", std::string(250, 'x'), 0.9f, 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].summary, "second");
  EXPECT_EQ(list[0].source_call, "b");
  // The 250 characters passed in were cut to 200.
  EXPECT_EQ(list[1].summary.size(), 200u);
  list[0].status = "resolved";
  // Seeing the same signal again reopens a resolved entry under its old id.
  record_evidence(list, "get_db_status", "c", "db:issue", "again", 0.9f, 3);
  EXPECT_EQ(list[0].status, "open");
  EXPECT_EQ(list[0].id, "E001");
  std::vector<EvidenceEntry> full;
  // 32 different signals against a cap of 30 push out E001 and E002.
  for (int i = 0; i < 32; ++i) record_evidence(full, "t", "c", "s" + std::to_string(i), "x", 0.5f, 0);
  ASSERT_EQ(full.size(), 30u);
  EXPECT_EQ(full.front().id, "E003");  // equal scores: the front goes first
  std::set<std::string> ids;
  for (const auto& e : full) ids.insert(e.id);
  // Ids must not be derived from the list's length: at the cap, the 31st and 32nd entries would
  // both become E031.
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_EQ(full.back().id, "E032");
}

TEST(Ledger, FileRoundTripAndRequiredKeys) {
  varnel::testing::TempHome home;
  const auto ws = home.path().string();
  // Slash, colon and backslash in a task id each become a dash, so the id cannot add folders to
  // the path.
  EXPECT_EQ(task_ledger_path(ws, "a/b:c\\d"), ws + "/.varnel/ledger/a-b-c-d.json");
  TaskLedger l{"t1", ws, "goal", "done", "2026-01-01 00:00:00", {{"l", "c", ""}}, {}, {}, {}, {}, ""};
  serialize_task_ledger(l);
  auto back = load_task_ledger(ws, "t1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->goal, "goal");
  EXPECT_EQ(back->decisions.size(), 1u);
  // The goal is missing, so nothing is loaded, although the other keys are there.
  std::ofstream(task_ledger_path(ws, "t2")) << R"({"task_id":"t2","workspace":"w","result":"","created_at":""})";
  EXPECT_FALSE(load_task_ledger(ws, "t2"));
  std::ofstream(task_ledger_path(ws, "t3"))
      << R"({"task_id":"t3","workspace":"w","goal":"g","result":"","created_at":"","x":1})";
  // Absent lists and an unknown key are both accepted.
  EXPECT_TRUE(load_task_ledger(ws, "t3"));
  // As the mission loop used to write it: "iteration" for at_iter, no call or signal, a null note.
  std::ofstream(task_ledger_path(ws, "t4"))
      << R"({"task_id":"t4","workspace":"w","goal":"g","result":"r","created_at":"c","architecture_note":null,)"
         R"("evidence":[{"id":"E001","source_tool":"get_db_status","summary":"down","confidence":0.75,"iteration":3,"status":"open"}]})";
  auto old = load_task_ledger(ws, "t4");
  ASSERT_TRUE(old);
  ASSERT_EQ(old->evidence.size(), 1u);
  // The absent call and signal load as empty strings and "iteration" 3 arrives in at_iter.
  // Comparing floats exactly works here because 0.75 has an exact binary form.
  EXPECT_EQ(old->evidence[0], (EvidenceEntry{"E001", "get_db_status", "", "", "down", 0.75f, 3, "open"}));
  EXPECT_EQ(old->architecture_note, "");
  std::ofstream(task_ledger_path(ws, "t5"))
      << R"({"task_id":"t5","workspace":"w","goal":"g","result":"r","created_at":"c",)"
         R"("evidence":[{"id":"E001","source_tool":"t","source_call":"c","signal":"s","summary":"x","confidence":1,"at_iter":1}]})";
  EXPECT_FALSE(load_task_ledger(ws, "t5"));  // no status
}

TEST(RegressionChecks, AddTrimCapAndBrokenFileKept) {
  varnel::testing::TempHome home;
  const auto ws = home.path().string();
  // After trimming, the first two commands are the same and the third is empty, so only one check
  // is added.
  EXPECT_EQ(add_regression_check(ws, {{" make test ", " d "}, {"make test", "d"}, {"   ", "d"}}, "t", 10), 1u);
  auto list = load_regression_checks(ws);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].command, "make test");
  EXPECT_EQ(list[0].description, "d");
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 12; ++i) many.push_back({"c" + std::to_string(i), ""});
  // The return value counts what was added, not what the cap left: 12 go in, 10 remain, and the
  // newest is still last.
  EXPECT_EQ(add_regression_check(ws, many, "t", 10), 12u);
  EXPECT_EQ(load_regression_checks(ws).size(), 10u);
  // The command is not trimmed when a check is marked as passed, so the trailing space prevents a
  // match.
  mark_regression_check_passed(ws, "c11 ");
  EXPECT_EQ(load_regression_checks(ws).back().last_passed_at, "");
  mark_regression_check_passed(ws, "c11");
  EXPECT_NE(load_regression_checks(ws).back().last_passed_at, "");
  const auto path = regression_checks_path(ws);
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next load.
  std::ofstream(path) << R"([{"command":"old","last_passed_at":null}])";  // as earlier versions wrote it
  ASSERT_EQ(load_regression_checks(ws).size(), 1u);
  EXPECT_EQ(load_regression_checks(ws)[0].last_passed_at, "");
  std::ofstream(path) << R"([{"description":"no command"}])";
  // One entry without a command makes the whole list read as empty.
  EXPECT_TRUE(load_regression_checks(ws).empty());
  // Adding to a list that cannot be read first saves the old content as .bak, so it is not lost
  // when the new list is written.
  EXPECT_EQ(add_regression_check(ws, {{"x", ""}}, "t", 10), 1u);
  std::ifstream bak(path + ".bak");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bak), {}), R"([{"description":"no command"}])");
}

// At first the tree holds only files that must not count: one under node_modules, one under .git,
// and one whose extension is in capitals.
TEST(GoalSizing, SourceCodeWalkSkipsLinkedFoldersAndHiddenTrees) {
  varnel::testing::TempHome home;
  const auto ws = home.path() / "ws";
  fs::create_directories(ws / "node_modules");
  fs::create_directories(ws / ".git");
  fs::create_directories(ws / "src");
  std::ofstream(ws / "node_modules" / "a.js") << "x";
  std::ofstream(ws / ".git" / "b.py") << "x";
  std::ofstream(ws / "src" / "MAIN.PY") << "x";
  // Following this link would make the walk endless.
  fs::create_directory_symlink(ws, ws / "src" / "loop");  // a cycle back to the root
  EXPECT_FALSE(workspace_has_source_code(ws));
  // The same goal gets a tier further down, once the workspace holds code; here the missing source
  // alone decides.
  EXPECT_FALSE(classify_goal_tier("Refactor the payment module", ws.string(), tools::definitions()));
  std::ofstream(ws / "src" / "pay.py") << "x";
  EXPECT_TRUE(workspace_has_source_code(ws));
  EXPECT_TRUE(classify_goal_tier("Refactor the payment module", ws.string(), tools::definitions()));
  // The word refactor and a workspace with code are not enough: this goal and the next, very short
  // one still get no tier.
  EXPECT_FALSE(classify_goal_tier("Please fix typo in header and refactor nothing", ws.string(), tools::definitions()));
  EXPECT_FALSE(classify_goal_tier("refactor it", ws.string(), tools::definitions()));
}

TEST(GoalSizing, AgentsRulesBlock) {
  varnel::testing::TempHome home;
  const auto& ws = home.path();
  EXPECT_EQ(load_agents_rules(ws.string()), "");
  // A file with nothing but blanks counts as no rules, just like an absent one.
  std::ofstream(ws / "AGENTS.md") << "   ";
  EXPECT_EQ(load_agents_rules(ws.string()), "");
  std::ofstream(ws / "AGENTS.md") << " root rule ";
  fs::create_directories(ws / ".varnel");
  std::ofstream(ws / ".varnel" / "AGENTS.md") << "inner";
  auto block = load_agents_rules(ws.string());
  EXPECT_TRUE(block.starts_with("[PROJECT AGENTS RULES"));
  // The root file comes before the one in .varnel, and each text is trimmed.
  EXPECT_TRUE(block.ends_with("── AGENTS.md (workspace root) ──\nroot rule\n\n── .varnel/AGENTS.md ──\ninner"));
  std::string cjk;
  // 2000 characters of three bytes each make 6000 bytes, enough to trigger the cut.
  for (int i = 0; i < 2000; ++i) cjk += "中";
  std::ofstream(ws / "AGENTS.md") << cjk;
  // The marker is now the end of the block, where the inner rules stood before.
  EXPECT_TRUE(load_agents_rules(ws.string()).ends_with("\n…(AGENTS truncated)\n"));
}

#include "mission/artifact_graph.hpp"

TEST(ArtifactGraph, KindsDerivationAndRendering) {
  struct Case {
    const char* path;
    const char* kind;
  } kinds[] = {{"report.final.pdf", "pdf"},
               {"Makefile", "other"},
               {"photo.JPG", "other"},
               {"out.d/run", "other"},
               {"a/b.tsx", "typescript"}};
  // The kind comes from the last extension of the file name. A dot in a folder name does not
  // count, so out.d/run is "other".
  for (const auto& c : kinds) EXPECT_EQ(artifact_kind(c.path), c.kind) << c.path;
  std::vector<ArtifactNode> list;
  list.push_back(classify_artifact_path("in/data.csv", "read", 1, list, std::nullopt));
  list.push_back(classify_artifact_path("notes.txt", "read", 1, list, std::nullopt));
  // The content names DATA.csv, which matches in/data.csv by file name and regardless of case.
  // That mention wins over notes.txt, which shares the stem.
  auto by_mention = classify_artifact_path("notes.md", "created", 2, list, json{{"content", "from DATA.csv"}});
  EXPECT_EQ(by_mention.derived_from, "in/data.csv");
  // Without a mention, the earlier file with the same stem is taken as the source.
  auto by_stem = classify_artifact_path("notes.md", "created", 2, list, json{{"content", "x"}});
  EXPECT_EQ(by_stem.derived_from, "notes.txt");
  EXPECT_EQ(by_stem.content_hash, 0u);  // no such file
  // a.txt occurs twice, first as the source of b.md and then as derived from it. Parents are named
  // by path, so the rendering has to place every node once and must not circle between the two.
  std::vector<ArtifactNode> chain{{"a.txt", "read", "other", std::nullopt, 0, 0},
                                  {"b.md", "created", "markdown", "a.txt", 0, 1},
                                  {"a.txt", "modified", "other", "b.md", 0, 2}};
  EXPECT_EQ(render_artifact_graph(chain),
            "[ARTIFACT GRAPH — files involved in this task]:\n📖 `a.txt` [other] — read (iter 0)\n"
            "└─ 🆕 `b.md` [markdown] — created (iter 1) ← a.txt\n"
            "  └─ ✏️ `a.txt` [other] — modified (iter 2) ← b.md");
  // A created Markdown file does not make the task a document; the created pptx added next does.
  EXPECT_EQ(debug_text(classify_output(chain)), "None");
  chain.push_back({"deck.pptx", "created", "pptx", std::nullopt, 0, 3});
  EXPECT_EQ(debug_text(classify_output(chain)), "Document(\"Keynote\")");
}
