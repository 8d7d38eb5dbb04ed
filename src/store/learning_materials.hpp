// The rows behind a task's learning materials: the task facts the generation reads, the
// decided decision points, the cached quiz row (task_review) and its freshness against
// the conversation. Functions on a Connection run under the caller's DbState guard.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/task_review.hpp"

namespace varnel::store {

class Connection;

// The task's status; "unknown" for NULL, "not_found" when it cannot be read.
std::string learning_task_status(Connection& conn, const std::string& task_id);

struct StoredQuiz {
  std::string steps_json, quiz_json, updated_at;
};
VARNEL_RECORD(StoredQuiz, field("steps_json", &T::steps_json), field("quiz_json", &T::quiz_json),
              field("updated_at", &T::updated_at))
std::optional<StoredQuiz> stored_quiz(Connection& conn, const std::string& task_id);
// A message of the task's conversation newer than `since`; false when it cannot be told.
bool conversation_has_newer_message(Connection& conn, const std::string& task_id, const std::string& since);

struct DecidedPoint {
  std::string question, chosen_option;
  std::optional<std::string> rationale;
};
VARNEL_RECORD(DecidedPoint, field("question", &T::question), field("chosen_option", &T::chosen_option),
              field("rationale", &T::rationale))
// In created_at order; unreadable rows are skipped; fails when the statement does.
Result<std::vector<DecidedPoint>> decided_points(Connection& conn, const std::string& task_id);
std::string task_goal_or_unknown(Connection& conn, const std::string& task_id);
std::string task_workspace_or_empty(Connection& conn, const std::string& task_id);

// Replaces the task's row with a new quiz; the user's place (tab, quiz step, answers,
// completion) carries over, the review step starts again.
Status write_generated_quiz(Connection& conn, const std::string& task_id, const std::string& quiz_json);

// The task's row; nullopt when it has none.
Result<std::optional<TaskReview>> read_task_review(Connection& conn, const std::string& task_id);

}  // namespace varnel::store
