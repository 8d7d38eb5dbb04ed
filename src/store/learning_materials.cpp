/*
 * Gathers what a quiz about a task is built from, and stores the result in the task's review row.
 * The small readers fold a missing row or failed query into a fallback value, while decided
 * points, the full review and the quiz write report errors through their results. A caller can
 * compare the stored quiz's updated_at with the conversation to see whether newer messages have
 * come in.
 */
#include "store/learning_materials.hpp"

#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {

// Nullopt covers a failed query as well as a row not found; each caller picks its own fallback.
std::optional<std::string> learning_row_text(Connection& conn, std::string_view sql, const std::string& task_id) {
  auto r = conn.query_one(sql, {TextRef{task_id}}, row_as<std::string>);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::string learning_task_status(Connection& conn, const std::string& task_id) {
  // Two fallbacks differ: a task with a NULL status gives "unknown", while no readable row gives
  // "not_found".
  return learning_row_text(conn, "SELECT COALESCE(status, 'unknown') FROM tasks WHERE id = ?1", task_id)
      .value_or("not_found");
}

std::optional<StoredQuiz> stored_quiz(Connection& conn, const std::string& task_id) {
  auto r = conn.query_one("SELECT steps_json, quiz_json, updated_at FROM task_review WHERE task_id = ?1",
                          {TextRef{task_id}}, row_as<StoredQuiz>);
  // An error and a task without a review look the same to the caller.
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool conversation_has_newer_message(Connection& conn, const std::string& task_id, const std::string& since) {
  const std::string conv =
      learning_row_text(conn, "SELECT conversation_id FROM tasks WHERE id = ?1", task_id).value_or("");
  // Without a conversation there is nothing to compare, so the answer is false, as it is when the
  // count fails.
  if (conv.empty()) return false;
  // The comparison is strict: a message stamped exactly `since` is not newer. `since` is bound as
  // text, so it should have the same format as created_at.
  auto r = conn.query_one("SELECT COUNT(*) > 0 FROM messages WHERE conversation_id = ?1 AND created_at > ?2",
                          {TextRef{conv}, TextRef{since}}, row_as<std::int64_t>);
  return r && *r != 0;
}

Result<std::vector<DecidedPoint>> decided_points(Connection& conn, const std::string& task_id) {
  // Points with any other status are left out, and the oldest decision comes first.
  return conn.query_list(
      "SELECT question, chosen_option, rationale FROM decision_points WHERE task_id = ?1 AND status = 'decided' "
      "ORDER BY created_at ASC",
      {TextRef{task_id}}, row_as<DecidedPoint>);
}

std::string task_goal_or_unknown(Connection& conn, const std::string& task_id) {
  return learning_row_text(conn, "SELECT goal FROM tasks WHERE id = ?1", task_id).value_or("Unknown task");
}

std::string task_workspace_or_empty(Connection& conn, const std::string& task_id) {
  return learning_row_text(conn, "SELECT COALESCE(workspace_dir,'') FROM tasks WHERE id = ?1", task_id).value_or("");
}

Status write_generated_quiz(Connection& conn, const std::string& task_id, const std::string& quiz_json) {
  // REPLACE drops the old row, so the subqueries fetch what must survive: tab, quiz step, answers
  // and completion. Steps and concepts return to '[]' and review_step to 0. An old row with
  // quiz_step 3 and review_step 5 thus ends with 3 and 0; without an old row, the COALESCE
  // defaults apply. Columns not named, such as created_at, start afresh.
  VR_CHECK(conn.execute(
      "INSERT OR REPLACE INTO task_review (task_id, steps_json, quiz_json, concepts_json, current_tab, review_step, "
      "quiz_step, quiz_answers_json, is_complete, updated_at) VALUES (?1, '[]', ?2, '[]', "
      "COALESCE((SELECT current_tab FROM task_review WHERE task_id = ?1), 'decisions'), 0, "
      "COALESCE((SELECT quiz_step FROM task_review WHERE task_id = ?1), 0), "
      "COALESCE((SELECT quiz_answers_json FROM task_review WHERE task_id = ?1), '[]'), "
      "COALESCE((SELECT is_complete FROM task_review WHERE task_id = ?1), 0), datetime('now'))",
      {TextRef{task_id}, TextRef{quiz_json}}));
  return {};
}

Result<std::optional<TaskReview>> read_task_review(Connection& conn, const std::string& task_id) {
  // A task without a review gives an empty optional, kept apart here from a failed read.
  return conn.query_opt(
      "SELECT id, task_id, steps_json, quiz_json, concepts_json, current_tab, review_step, quiz_step, "
      "quiz_answers_json, is_complete, created_at, updated_at FROM task_review WHERE task_id = ?1",
      {TextRef{task_id}}, row_as<TaskReview>);
}

}  // namespace varnel::store
