// Task tree rows (task_nodes): the record a node travels in, the row rule that fills it,
// and the progress and activation steps the mission code runs. Every function here runs
// on a connection the caller has locked, never locks, and never reports an error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"
#include "store/tree_rows.hpp"

namespace varnel::store {

class Connection;
class Row;

struct TaskNodeRecord : detail::NodeFields {};
constexpr auto describe(const TaskNodeRecord*) {
  using T = TaskNodeRecord;
  using fields::field;
  return fields::record_of(
      "TaskNodeRecord",
      std::tuple_cat(
          detail::node_head_fields<T>(),
          std::tuple(field("recommendation", &T::recommendation), field("files_json", &T::files_json),
                     field("verify_command", &T::verify_command), field("user_preference", &T::user_preference),
                     field("chosen_by", &T::chosen_by), field("rationale", &T::rationale), field("result", &T::result),
                     field("sequence", &T::sequence), field("created_at", &T::created_at))));
}

// The listing of one task's nodes (?1), read with row_as<TaskNodeRecord>.
inline const std::string kTaskNodeListing = "SELECT " + column_list<TaskNodeRecord>() +
                                            " FROM task_nodes WHERE task_id = ?1 ORDER BY sequence ASC, created_at ASC";

struct TaskTreeProgress {
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::optional<std::string> current_label;
};
// Choice nodes are questions, not work: they count nowhere.
TaskTreeProgress task_tree_progress(Connection& conn, const std::string& task_id);

struct ActiveNode {
  std::string id;
  std::string label;
  std::string description;  // empty when NULL
  std::optional<std::string> files_json;
};
// The current node (an active one first, else the first pending by sequence), marked
// active when it was pending.
std::optional<ActiveNode> activate_task_node(Connection& conn, const std::string& task_id);
// The same, with the status the node had before ("active" or "pending").
struct CurrentTaskNode {
  ActiveNode node;
  std::string status;
};
std::optional<CurrentTaskNode> activate_current_task_node(Connection& conn, const std::string& task_id);
// Marks the node active again, whatever its status.
void reopen_task_node(Connection& conn, const std::string& task_id, const std::string& node_id);
// Activates the first pending work node unless one is already active.
void activate_next_pending_node(Connection& conn, const std::string& task_id);

}  // namespace varnel::store
