// A task's review material and the user's progress through it (`task_review`, one row
// per task). Store methods over DbState holding the lock for their whole run
// ("DB Lock failed"). `task_review_from_row` is shared with the single-row review read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class DbState;
class Row;

struct TaskReview {
  std::int64_t id = 0;
  std::string task_id;
  std::string steps_json;
  std::string quiz_json;
  std::string concepts_json;
  std::string current_tab;
  std::int64_t review_step = 0;
  std::int64_t quiz_step = 0;
  std::string quiz_answers_json;
  bool is_complete = false;
  std::string created_at;
  std::string updated_at;
};
void to_json(ojson& j, const TaskReview& r);

inline constexpr std::string_view kTaskReviewColumns =
    "id, task_id, steps_json, quiz_json, concepts_json, current_tab, review_step, quiz_step, quiz_answers_json, "
    "is_complete, created_at, updated_at";
// The twelve columns in field order; is_complete is a 32-bit integer, true when not 0.
Result<TaskReview> task_review_from_row(const Row& r);

struct ReviewProgress {
  std::optional<std::string> current_tab;
  std::optional<std::int64_t> review_step;
  std::optional<std::int64_t> quiz_step;
  std::optional<std::string> quiz_answers_json;
  std::optional<bool> is_complete;
};

// New material; the progress fields of an existing row carry over.
Status save_task_review(const DbState& db, const std::string& task_id, const std::string& steps_json,
                        const std::string& quiz_json, const std::string& concepts_json);
// Sets each given field; the individual writes' failures are not reported.
Status update_review_progress(const DbState& db, const std::string& task_id, const ReviewProgress& p);

}  // namespace varnel::store
