// A task's review material and the user's progress through it (`task_review`, one row
// per task). Store methods over DbState holding the lock for their whole run
// ("DB Lock failed"). Its row reader also serves the single-row review read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class DbState;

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
VARNEL_RECORD(TaskReview, field("id", &T::id), field("task_id", &T::task_id), field("steps_json", &T::steps_json),
              field("quiz_json", &T::quiz_json), field("concepts_json", &T::concepts_json),
              field("current_tab", &T::current_tab), field("review_step", &T::review_step),
              field("quiz_step", &T::quiz_step), field("quiz_answers_json", &T::quiz_answers_json),
              field("is_complete", &T::is_complete), field("created_at", &T::created_at),
              field("updated_at", &T::updated_at))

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
