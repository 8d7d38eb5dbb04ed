// The narrative, quiz and grading commands over the shell's dispatcher, with the model's
// replies scripted on the fake chat-completions server and its prompts checked there.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "store/db_state.hpp"
#include "support/files.hpp"
#include "support/mission_harness.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace learning_commands {
namespace {

// Relies on the request order: the system message is first and the user message second. A message
// without content reads as an empty string.
std::string system_of(const json& body) { return body["messages"][0].value("content", ""); }
std::string user_of(const json& body) { return body["messages"][1].value("content", ""); }

class LearningCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    h.seed_chat_model();
    ws = h.home.path() / "ws";
    fs::create_directories(ws);
    // One idle task with two recorded operations, an edit and a read. The expected prompts and
    // node counts below come from these rows, so changing them changes those texts.
    h.exec(
        "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', 'Tidy the "
        "parser', 'idle', '" +
        ws.string() +
        "');"
        "INSERT INTO operation_log (task_id, tool_name, file_path, args_json) VALUES "
        "('t1', 'edit_file', 'src/parser.rs', '{}'), ('t1', 'read_file', 'src/lib.rs', '{}')");
  }
  // Every model call gets `reply`; `during` runs first, on the server's thread.
  void model_says(const std::string& reply, const std::function<void()>& during = {}) {
    // The reply and the hook are captured by value, because the handler outlives this call and
    // runs later on the server's thread.
    h.server.respond(kChat, [this, reply, during](const RecordedRequest& req) -> std::optional<FakeReply> {
      {
        // The lock covers only the append and is released before `during` runs, so the hook may
        // take its time or call asked().
        std::lock_guard lk(mu);
        bodies.push_back(req.json_body());
      }
      if (during) during();
      return json_reply(chat_reply(reply));
    });
  }
  // Returns a copy made under the lock, so a test can inspect it while the server may still be
  // adding requests.
  std::vector<json> asked() {
    std::lock_guard lk(mu);
    return bodies;
  }
  std::string one_text(const std::string& sql) {
    auto g = h.db().lock();
    return g->conn().query_one(sql, {}, [](const store::Row& r) { return r.text(0); }).value_or("<none>");
  }

  MissionHarness h;
  fs::path ws;
  // Guards `bodies`, which the server's thread fills and the test's thread reads.
  std::mutex mu;
  std::vector<json> bodies;
};

TEST_F(LearningCommands, NarrativeRefusals) {
  model_says("[]");
  auto missing = h.call("enrich_retrospective_narrative", {{"taskId", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Task not found");
  // The task exists but its tree was never built, which is a different refusal from an unknown
  // task.
  auto no_nodes = h.call("enrich_retrospective_narrative", {{"taskId", "t1"}});
  ASSERT_FALSE(no_nodes);
  EXPECT_EQ(no_nodes.error(), "No retrospective nodes — generate tree first.");
  // Both refusals come before the model is asked, so neither costs a request.
  EXPECT_TRUE(asked().empty());
}

TEST_F(LearningCommands, NarrativePatchesStoredWithThePrompt) {
  ASSERT_TRUE(h.call("regenerate_retrospective_tree", {{"taskId", "t1"}}));
  // Drops the events from building the tree, so the single update counted below belongs to the
  // narrative.
  h.events->clear();
  // The reply is wrapped in a code fence, pads the lesson with spaces and tries to set a status,
  // to show what is kept of it.
  model_says(R"(```json
[{"node_id":"r_outcome","lesson":" Keep parsers small. ","status":"pending"}]
```)");
  auto r = h.call("enrich_retrospective_narrative", {{"taskId", "t1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"enriched":true,"node_count":6,"status":"ok","task_id":"t1"})");
  // The lesson is stored trimmed, while the model's "pending" is ignored and the node stays
  // completed.
  EXPECT_EQ(one_text("SELECT result || '|' || status FROM task_retrospective_nodes WHERE id = 'r_outcome'"),
            "Keep parsers small.|completed");
  auto updates = h.events->named("retrospective-tree-updated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].dump(), R"({"enriched":true,"node_count":6,"task_id":"t1"})");
  auto bodies = asked();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(system_of(bodies[0]), "You output valid JSON arrays only.");
  // The digest follows from the seeded rows: two operations give 2 turns, the read is the recon
  // one and the edit the change one. The files are listed with src/lib.rs first, although it was
  // inserted second.
  EXPECT_EQ(user_of(bodies[0]),
            "You are a senior engineer teaching a junior developer after a coding mission.\n\nMission digest:\nGoal: "
            "Tidy the parser\nTurns: 2\nRecon ops: 1\nChange ops: 1\nKey files (sample): src/lib.rs, src/parser.rs\n"
            "Planned steps: (none — ad-hoc execution)\nOutcome excerpt: In-progress snapshot from 2 recorded "
            "operation(s). Regenerate again after more work or at mission complete.\n\nRewrite the LEARNING narrative "
            "for these retrospective node ids (use ONLY ids from this list):\nr_root, r_explore, r_explore_detail, "
            "r_implement, r_unplanned_code, r_outcome\n\nSuggested focus (if present in the list):\n- r_root — overall "
            "mission framing\n- r_explore / r_explore_detail — investigation and what we learned\n- r_implement / "
            "r_plan_* — planned steps (respect pending vs completed)\n- r_unplanned_code / r_unplanned_shell — extra "
            "work outside the plan\n- r_outcome — takeaway for the learner\n\nRules:\n- Do NOT list every tool call or "
            "\"Edit file X / Write file Y\".\n- Do NOT change or invent a \"status\" field — leave pending/completed "
            "as-is.\n- Focus on WHY, tradeoffs, and what to remember next time.\n- Output English.\n- Return ONLY a "
            "JSON array, max 5 objects:\n[{\"node_id\":\"r_root\",\"description\":\"...\",\"rationale\":\"...\","
            "\"lesson\":\"one sentence takeaway\"}]\n");
  // The narrative is also written to a file in the task's workspace, not only to the database.
  EXPECT_NE(varnel::testing::slurp(ws / ".varnel/brain/walkthrough.md").find("*What happened:* Keep parsers small."),
            std::string::npos);
}

TEST_F(LearningCommands, NarrativeWithoutUsablePatchStoresNothing) {
  ASSERT_TRUE(h.call("regenerate_retrospective_tree", {{"taskId", "t1"}}));
  // Chinese text in the goal is what makes the prompt ask for Chinese output, checked at the end.
  h.exec("UPDATE tasks SET goal = 'Tidy 解析器' WHERE id = 't1'");
  h.events->clear();
  // Neither patch is usable: ids are matched with their case, so R_OUTCOME finds no node, and a
  // lesson of spaces counts as empty.
  model_says(R"([{"node_id":"R_OUTCOME","lesson":"x"},{"node_id":"r_outcome","lesson":"   "}])");
  auto r = h.call("enrich_retrospective_narrative", {{"taskId", "t1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LLM returned no usable narrative patches. Check your API key in Settings → Keys.");
  // The text from building the tree is still there, so the failed attempt overwrote nothing.
  EXPECT_EQ(one_text("SELECT result FROM task_retrospective_nodes WHERE id = 'r_outcome'"),
            "Retrospective regenerated from 2 recorded operation(s).");
  EXPECT_TRUE(h.events->named("retrospective-tree-updated").empty());
  EXPECT_NE(user_of(asked().at(0)).find("\n- Output Chinese.\n"), std::string::npos);
}

TEST_F(LearningCommands, NarrativeNeverRestoresAnOlderTree) {
  ASSERT_TRUE(h.call("regenerate_retrospective_tree", {{"taskId", "t1"}}));
  // A rebuild lands while the model is writing: its nodes stay, with the patch on them.
  model_says(R"([{"node_id":"r_outcome","lesson":"Lesson."},{"node_id":"r_explore","lesson":"Gone."}])", [this] {
    // Removes r_explore and r_explore_detail, leaving four of the six nodes. The command is
    // waiting for the model's reply at this moment.
    h.exec("DELETE FROM task_retrospective_nodes WHERE task_id = 't1' AND id LIKE 'r_explore%'");
    h.exec("UPDATE task_retrospective_nodes SET label = 'Newer' WHERE id = 'r_outcome'");
  });
  auto r = h.call("enrich_retrospective_narrative", {{"taskId", "t1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["node_count"], 4);
  // The label from the rebuild and the lesson from the model are both present, so the patch was
  // put on the current row and not on a copy read earlier.
  EXPECT_EQ(one_text("SELECT label || '|' || result FROM task_retrospective_nodes WHERE id = 'r_outcome'"),
            "Newer|Lesson.");
  // The patch for r_explore must not bring the deleted node back. Joining the count with '' turns
  // it into text for one_text.
  EXPECT_EQ(one_text("SELECT COUNT(*) || '' FROM task_retrospective_nodes WHERE id LIKE 'r_explore%'"), "0");
}

TEST_F(LearningCommands, GenerateLearningCachesUntilTheConversationMovesOn) {
  ASSERT_TRUE(h.call("regenerate_retrospective_tree", {{"taskId", "t1"}}));
  auto missing = h.call("generate_learning", {{"taskId", "nope"}});
  // An unknown task is a successful reply with a status here, whereas the narrative command
  // reports it as an error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->dump(), R"({"message":"No mission data found for this task.","status":"not_ready"})");
  // A task still at work gets no quiz; the status goes back to idle below so that generation can
  // go on.
  h.exec("UPDATE tasks SET status = 'thinking' WHERE id = 't1'");
  EXPECT_EQ(h.call("generate_learning", {{"taskId", "t1"}})->dump(),
            R"({"message":"Learning materials will be available after the mission completes.","status":"running"})");
  h.exec("UPDATE tasks SET status = 'idle' WHERE id = 't1'");
  // The two early answers must not have left a review row, since a stored row would later be taken
  // as existing material.
  EXPECT_TRUE(h.call("get_task_review", {{"taskId", "t1"}})->is_null());

  model_says(R"({"quiz_questions":[{"question":"Why?","ideal_answer":"Because.","hint":"Think."}]})");
  auto made = h.call("generate_learning", {{"taskId", "t1"}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->dump(),
            R"({"materials":{"quiz_questions":[{"question":"Why?","ideal_answer":"Because.","hint":"Think."}]},)"
            R"("status":"generated"})");
  bool referenced = false;
  // Looks through all the events of this name, because only the presence of one for t1 matters,
  // not its position or their number.
  for (const auto& p : h.events->named("learning-reference"))
    referenced = referenced || p.dump() == R"({"task_id":"t1"})";
  EXPECT_TRUE(referenced);
  // The second call answers from the stored row, and the request count below stays at 1.
  EXPECT_EQ(h.call("generate_learning", {{"taskId", "t1"}})->dump(), R"({"status":"exists","steps":"[]"})");
  EXPECT_EQ(asked().size(), 1u);
  // A message after the row makes it stale; the user's place survives the new quiz.
  h.exec(
      "UPDATE task_review SET current_tab = 'quiz', quiz_step = 3, review_step = 2, updated_at = "
      "datetime('now', '-1 minute') WHERE task_id = 't1'");
  // The row was dated a minute back, so this message is newer without the test having to wait.
  h.exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c1', 'user', 'more')");
  ASSERT_EQ((*h.call("generate_learning", {{"taskId", "t1"}}))["status"], "generated");
  EXPECT_EQ(asked().size(), 2u);
  auto review = h.call("get_task_review", {{"taskId", "t1"}});
  EXPECT_EQ((*review)["current_tab"], "quiz");
  EXPECT_EQ((*review)["quiz_step"], 3);
  // The tab and the quiz step survive the new quiz, but the review step goes from 2 back to 0.
  EXPECT_EQ((*review)["review_step"], 0);
  // The second request is the one made for the stale row. Its prompt carries fixed text for a task
  // without recorded decisions.
  const std::string prompt = user_of(asked().at(1));
  EXPECT_NE(prompt.find("DECISIONS MADE:\nNo explicit decision points were recorded during execution.\n"
                        "RETROSPECTIVE EXECUTION PATH"),
            std::string::npos)
      << prompt;
}

TEST_F(LearningCommands, GenerateLearningModelFailureKeepsTheRow) {
  // Replaces the scripted reply with a 401 for every request, so the failure comes from the model
  // call and not from the task's state.
  h.server.respond(kChat, [](const RecordedRequest&) -> std::optional<FakeReply> { return error_status(401, "no"); });
  auto r = h.call("generate_learning", {{"taskId", "t1"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Quiz generation failed: ")) << r.error();
  // Still null: a failed generation writes no review row, and a later call can try again.
  EXPECT_TRUE(h.call("get_task_review", {{"taskId", "t1"}})->is_null());
}

TEST_F(LearningCommands, EvaluateQuiz) {
  // The fence and the extra `score` are there on purpose: the reply must be unwrapped, and only
  // `correct` and `feedback` passed on.
  model_says("```json\n{\"correct\": true, \"feedback\": \"Right.\", \"score\": 9}\n```");
  // An empty answer is not refused; it reaches the model as an empty quoted string.
  auto r = h.call("evaluate_quiz", {{"question", "Q?"}, {"idealAnswer", "A."}, {"userAnswer", ""}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"correct":true,"feedback":"Right."})");
  const auto body = asked().at(0);
  EXPECT_EQ(system_of(body), "You evaluate quiz answers. Be encouraging but accurate. Output ONLY valid JSON.");
  EXPECT_TRUE(user_of(body).starts_with("Question: \"Q?\"\nIdeal answer: \"A.\"\nUser's answer: \"\"\n\n"));
}

}  // namespace
}  // namespace learning_commands
