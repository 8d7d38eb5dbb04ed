/*
 * Covers the text going to and coming from the model for quizzes, plus the review schedule of
 * knowledge cards. Replies are first freed of fences and prose, then parsed into quiz material or
 * an evaluation, with fallbacks for poor input. Prompt pieces are compared word for word, because
 * the path block and the decisions text drop or shorten entries by rules that show only in the
 * result. The schedule test feeds each result back in as the next input.
 */
#include <gtest/gtest.h>

#include "learning/materials.hpp"
#include "learning/prompts.hpp"
#include "store/knowledge_cards.hpp"

using namespace varnel;
using namespace varnel::learning;

// Whichever bracket opens first decides what is cut out: "note [1] then {\"a\":2}" gives "[1]" and
// not the object. Text without a usable pair is only trimmed, and a lone fence leaves an empty
// string.
TEST(LearningReplies, StripFence) {
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {{"```json\n{\"a\":1}\n```", "{\"a\":1}"},
               {"```JSON {\"a\":1}```", "{\"a\":1}"},
               {"``` [1, 2] ```", "[1, 2]"},
               {"Sure: {\"a\": [1]} hope it helps", "{\"a\": [1]}"},
               {"note [1] then {\"a\":2}", "[1]"},
               {"] { ", "] {"},
               {"no brackets", "no brackets"},
               {"```", ""}};
  for (const auto& c : cases) EXPECT_EQ(strip_json_fence(c.reply), c.want) << c.reply;
}

// Only quiz_questions is kept from an object, and a bare array is wrapped under that key. The
// questions themselves pass through unchecked and in their own key order, so an empty object
// counts as a question.
TEST(LearningReplies, Materials) {
  struct Case {
    const char* reply;
    const char* want;  // compact result or the error
  } cases[] = {
      {"```json\n{\"quiz_questions\":[{\"question\":\"Q\",\"hint\":\"H\"}],\"extra\":1}\n```",
       R"({"quiz_questions":[{"question":"Q","hint":"H"}]})"},
      {"Here: {\"quiz_questions\":[{}]} bye", R"({"quiz_questions":[{}]})"},
      {"[{\"z\":1,\"a\":2}]", R"({"quiz_questions":[{"z":1,"a":2}]})"},
      {"{\"quiz_questions\":[]}", "Quiz generation returned no questions"},
      {"{\"questions\":[{}]}", "Quiz generation returned no questions"},
      {"{\"quiz_questions\":{}}", "Quiz generation returned no questions"},
  };
  for (const auto& c : cases) {
    auto r = parse_learning_materials(c.reply);
    EXPECT_EQ(r ? r->dump() : r.error(), c.want) << c.reply;
  }
  // A footnote mark in front of the object turns the whole reply into a parse error, which is a
  // different message from the one for a reply without questions.
  auto footnote = parse_learning_materials("See [1]. {\"quiz_questions\":[{}]}");
  ASSERT_FALSE(footnote);
  EXPECT_TRUE(footnote.error().starts_with("Failed to parse learning materials: ")) << footnote.error();
}

// Valid JSON of the wrong shape is not an error: "yes" is not taken as true, and missing or
// mistyped fields become false and an empty text. Only text that cannot be parsed fails.
TEST(LearningReplies, Evaluation) {
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {{"```json\n{\"correct\": true, \"feedback\": \"Good.\"}\n```", R"({"correct":true,"feedback":"Good."})"},
               {"{\"correct\": \"yes\", \"feedback\": 5}", R"({"correct":false,"feedback":""})"},
               {"[1, 2]", R"({"correct":false,"feedback":""})"},
               {"{\"correct\": true}", R"({"correct":true,"feedback":""})"}};
  for (const auto& c : cases) {
    auto r = parse_quiz_evaluation(c.reply);
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(r->dump(), c.want) << c.reply;
  }
  auto bad = parse_quiz_evaluation("not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse quiz evaluation: "));
}

// Both the bare array and the wrapped object count as a quiz. Blank, broken or otherwise shaped
// text answers false, so callers need no check of their own beforehand.
TEST(LearningReplies, HasQuizQuestions) {
  for (const char* no :
       {"", " [ ] ", "{}", "null", "nope", R"({"quiz_questions":{}})", R"({"quiz_questions":[]})", "3"})
    EXPECT_FALSE(has_quiz_questions(no)) << no;
  for (const char* yes : {"[{}]", R"({"quiz_questions":[{}]})"}) EXPECT_TRUE(has_quiz_questions(yes)) << yes;
}

TEST(LearningPrompts, EvaluationLines) {
  auto m = quiz_evaluation_prompt("Why \"x\"?", "Because\nof y", "");
  EXPECT_EQ(*json_str_content(&m[0]),
            "You evaluate quiz answers. Be encouraging but accurate. Output ONLY valid JSON.");
  EXPECT_EQ(*json_str_content(&m[1]),
            "Question: \"Why \"x\"?\"\nIdeal answer: \"Because\nof y\"\nUser's answer: \"\"\n\nEvaluate the user's "
            "answer. Output JSON:\n{\n  \"correct\": true/false,\n  \"feedback\": \"2-3 sentences: acknowledge what's "
            "right, gently correct what's wrong, add insight\"\n}");
  // A message without content and a null pointer both give no value, so the result has to be
  // tested before it is dereferenced.
  json no_content = {{"role", "user"}};
  EXPECT_FALSE(json_str_content(&no_content));
  EXPECT_FALSE(json_str_content(nullptr));
}

TEST(LearningPrompts, PathBlock) {
  store::TaskNodeRecord planned;
  planned.id = "d1";
  planned.label = "Pick a store";
  planned.chosen_option = "sqlite";
  // The label is built from the id so that each expected line can be traced to its node; maps is
  // the id of the planned row the node stands for.
  auto exec = [](std::string id, std::string type, std::string status, std::optional<std::string> maps = {}) {
    store::RetrospectiveNode n;
    n.id = std::move(id);
    n.label = "L-" + n.id;
    n.node_type = std::move(type);
    n.status = std::move(status);
    n.maps_to_planned_id = std::move(maps);
    return n;
  };
  // No nodes give no block at all, while a lone category node still gives the heading but no line
  // of its own.
  EXPECT_EQ(retrospective_path_block({planned}, {}), "");
  EXPECT_EQ(retrospective_path_block({planned}, {exec("r_root", "category", "completed")}),
            "\nRETROSPECTIVE EXECUTION PATH (what actually happened):\n");
  // Mapped to d1, so the line shows the planned label and its chosen option, and the result is cut
  // from 150 characters to 100.
  auto choice = exec("r_choice_1", "choice", "completed", "d1");
  choice.result = std::string(150, 'r');
  // Its planned id matches no row, so the line has no planned part, and its own option "x" is not
  // shown either.
  auto lost = exec("r_choice_2", "choice", "completed", "gone");
  lost.chosen_option = "x";
  // Without a planned id the node's own option is shown, and the empty result adds no dash.
  auto free_choice = exec("c", "choice", "pending");
  free_choice.chosen_option = "y";
  free_choice.result = "";
  // The id starts like an unplanned step, but the node maps to d1. It is therefore left out of the
  // closing note, which counts 2 and not 3.
  auto mapped_unplanned = exec("r_unplanned_x", "execution", "completed", "d1");
  EXPECT_EQ(retrospective_path_block({planned},
                                     {choice, lost, free_choice, exec("r_unplanned_code", "execution", "completed"),
                                      exec("r_unplanned_shell", "execution", "completed"), mapped_unplanned}),
            "\nRETROSPECTIVE EXECUTION PATH (what actually happened):\n"
            "- [completed] L-r_choice_1 ← planned: \"Pick a store\" (choice: sqlite) — " +
                std::string(100, 'r') +
                "\n- [completed] L-r_choice_2\n- [pending] L-c → chose: y\n- [completed] L-r_unplanned_code\n"
                "- [completed] L-r_unplanned_shell\n- [completed] L-r_unplanned_x ← planned: \"Pick a store\" "
                "(choice: sqlite)\n\nNote: 2 execution step(s) were NOT in the original plan.\n");
}

TEST(LearningPrompts, DecisionsText) {
  // The first rationale is only spaces, so its line is left out.
  std::vector<store::DecidedPoint> points = {{"Which db?", "sqlite", "  "}, {"Style?", "tabs", "house rule"}};
  EXPECT_EQ(decisions_text(points, std::nullopt),
            "1. Question: Which db?\n   Selected Option: sqlite\n2. Question: Style?\n   Selected Option: tabs\n   "
            "Rationale: house rule\n");
  EXPECT_EQ(decisions_text({}, std::nullopt), "No explicit decision points were recorded during execution.");
  mission::TaskLedger ledger;
  ledger.failed_directions = {"f"};
  EXPECT_EQ(decisions_text({}, ledger), "\nFailed directions / lessons (what did NOT work):\n- f\n");
  // Together with "f" this makes ten failed directions, and seven each of decisions and rules, all
  // above what is printed: eight directions, six decisions and six rules. D0 has a blank reason
  // and so gets no brackets.
  for (int i = 0; i < 9; ++i) ledger.failed_directions.push_back("f" + std::to_string(i));
  for (int i = 0; i < 7; ++i) {
    ledger.decisions.push_back({"D" + std::to_string(i), "c", i == 0 ? " " : "why"});
    ledger.reusable_rules.push_back("r" + std::to_string(i));
  }
  // Recorded decision points take the place of the ledger's own decisions, so that heading must
  // not appear.
  const std::string with_points = decisions_text(points, ledger);
  EXPECT_EQ(with_points.find("Key decisions"), std::string::npos);
  const std::string text = decisions_text({}, ledger);
  EXPECT_TRUE(text.starts_with("Key decisions:\n- D0 -> c\n- D1 -> c (why)\n"));
  EXPECT_EQ(text.find("- D6"), std::string::npos);
  EXPECT_NE(text.find("- f6\n\nReusable rules"), std::string::npos);  // eight of ten failed directions
  EXPECT_TRUE(text.ends_with("- r5\n"));
}

TEST(SpacedRepetition, FourPerfectPassesMaster) {
  store::CardSchedule s{2.5, 0, 0};
  std::vector<std::int64_t> intervals;
  // Each pass starts from the schedule the last one returned, and a score of 5 raises the ease by
  // 0.1. The figures fit an interval multiplied by the ease held before the pass and then rounded:
  // 6 × 2.7 = 16.2 gives 16, and 16 × 2.8 = 44.8 gives 45.
  for (int i = 0; i < 4; ++i) intervals.push_back((s = store::next_schedule(s, 5)).interval);
  EXPECT_EQ(intervals, (std::vector<std::int64_t>{1, 6, 16, 45}));
  EXPECT_NEAR(s.ease_factor, 2.9, 1e-9);
}
