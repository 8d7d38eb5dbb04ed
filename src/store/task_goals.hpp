// Per-task reads and writes a running mission makes again and again: task mode,
// interaction mode, goals, preferred key. The Connection forms run inside a caller's
// hold of the DbState lock and never lock; the DbState forms lock for themselves.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace varnel::store {

class Connection;
class DbState;

// These four never fail: every failure reads as the default.
std::string get_task_mode(Connection& conn, const std::string& task_id);              // "standard"
std::string get_task_interaction_mode(Connection& conn, const std::string& task_id);  // "agent"
// (goal, original goal); two empty texts when the task cannot be read.
std::pair<std::string, std::string> get_task_goals(Connection& conn, const std::string& task_id);
std::optional<std::int64_t> get_task_preferred_key(Connection& conn, const std::string& task_id);
// The four in one read of the task's row (a mission makes it every round), each field
// as its own function above gives it.
struct TaskSettings {
  std::string goal, original_goal;
  std::string mode = "standard", interaction_mode = "agent";
  std::optional<std::int64_t> preferred_key;
};
TaskSettings get_task_settings(Connection& conn, const std::string& task_id);

// Anything but a case-insensitive "ask" is stored as "agent".
Status write_task_interaction_mode(Connection& conn, const std::string& task_id, std::string_view mode);
// Appends "[User revision]: ..." to the goal (keeping the last 4000 characters) and
// keeps the goal from before the first revision in original_goal.
Status revise_task_goal(Connection& conn, const std::string& task_id, std::string_view revision);

Status set_task_interaction_mode(const DbState& db, const std::string& task_id, std::string_view mode);
Status set_task_preferred_key(const DbState& db, const std::string& task_id, std::optional<std::int64_t> key_id);

}  // namespace varnel::store
