/*
 * Stores a task's review material and the user's place in it, taking the database lock once per
 * call. Saving replaces the whole row, while progress updates touch only the given columns.
 */
#include "store/task_review.hpp"

#include "store/db_state.hpp"

namespace varnel::store {

Status save_task_review(const DbState& db, const std::string& task_id, const std::string& steps_json,
                        const std::string& quiz_json, const std::string& concepts_json) {
  VR_TRY(g, db.lock(kDbLockFailed));
  // The subqueries read the old row before REPLACE removes it, which is how progress survives new
  // material. Without an old row they yield NULL and COALESCE supplies the start values: tab
  // 'review', steps 0, answers '[]', not complete.
  VR_CHECK(g->execute(
      "INSERT OR REPLACE INTO task_review (task_id, steps_json, quiz_json, concepts_json, current_tab, review_step, "
      "quiz_step, quiz_answers_json, is_complete, updated_at) VALUES (?1, ?2, ?3, ?4, "
      "COALESCE((SELECT current_tab FROM task_review WHERE task_id = ?1), 'review'), "
      "COALESCE((SELECT review_step FROM task_review WHERE task_id = ?1), 0), "
      "COALESCE((SELECT quiz_step FROM task_review WHERE task_id = ?1), 0), "
      "COALESCE((SELECT quiz_answers_json FROM task_review WHERE task_id = ?1), '[]'), "
      "COALESCE((SELECT is_complete FROM task_review WHERE task_id = ?1), 0), datetime('now'))",
      {task_id, steps_json, quiz_json, concepts_json}));
  return {};
}

Status update_review_progress(const DbState& db, const std::string& task_id, const ReviewProgress& p) {
  VR_TRY(g, db.lock(kDbLockFailed));
  // A column name cannot be bound as a parameter, so it is joined into the SQL; pass only
  // literals, as the calls below do.
  auto set = [&](std::string_view column, Value v) {
    (void)g->execute(
        "UPDATE task_review SET " + std::string(column) + " = ?1, updated_at = datetime('now') WHERE task_id = ?2",
        {std::move(v), task_id});
  };
  if (p.current_tab) set("current_tab", *p.current_tab);
  if (p.review_step) set("review_step", *p.review_step);
  if (p.quiz_step) set("quiz_step", *p.quiz_step);
  if (p.quiz_answers_json) set("quiz_answers_json", *p.quiz_answers_json);
  if (p.is_complete) set("is_complete", static_cast<std::int64_t>(*p.is_complete ? 1 : 0));
  return {};
}

}  // namespace varnel::store
