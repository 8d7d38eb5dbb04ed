#include "store/task_review.hpp"

#include "store/db_state.hpp"

namespace varnel::store {

void to_json(ojson& j, const TaskReview& r) {
  j = ojson::object();
  j["id"] = r.id;
  j["task_id"] = r.task_id;
  j["steps_json"] = r.steps_json;
  j["quiz_json"] = r.quiz_json;
  j["concepts_json"] = r.concepts_json;
  j["current_tab"] = r.current_tab;
  j["review_step"] = r.review_step;
  j["quiz_step"] = r.quiz_step;
  j["quiz_answers_json"] = r.quiz_answers_json;
  j["is_complete"] = r.is_complete;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
}

Result<TaskReview> task_review_from_row(const Row& r) {
  TaskReview t;
  VR_TRY(id, r.i64(0));
  t.id = id;
  std::string* head[] = {&t.task_id, &t.steps_json, &t.quiz_json, &t.concepts_json, &t.current_tab};
  for (int i = 0; i < 5; ++i) {
    VR_TRY(v, r.text(i + 1));
    *head[i] = std::move(v);
  }
  VR_TRY(review_step, r.i64(6));
  t.review_step = review_step;
  VR_TRY(quiz_step, r.i64(7));
  t.quiz_step = quiz_step;
  VR_TRY(answers, r.text(8));
  t.quiz_answers_json = std::move(answers);
  VR_TRY(complete, r.i32(9));
  t.is_complete = complete != 0;
  VR_TRY(created, r.text(10));
  t.created_at = std::move(created);
  VR_TRY(updated, r.text(11));
  t.updated_at = std::move(updated);
  return t;
}

Status save_task_review(const DbState& db, const std::string& task_id, const std::string& steps_json,
                        const std::string& quiz_json, const std::string& concepts_json) {
  VR_TRY(g, db.lock(kDbLockFailed));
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
