// Task tree rows (task_nodes): the record a node travels in, the row rule that fills it,
// and the progress and activation steps the mission code runs. Every function here runs
// on a connection the caller has locked, never locks, and never reports an error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;
class Row;

struct TaskNodeRecord {
  std::string id;
  std::string task_id;
  std::optional<std::string> parent_id;
  std::string label;
  std::optional<std::string> description;
  std::string node_type;
  std::string status;
  std::optional<std::string> choices_json;
  std::optional<std::string> chosen_option;
  std::optional<std::string> recommendation;
  std::optional<std::string> files_json;
  std::optional<std::string> verify_command;
  std::optional<std::string> user_preference;
  std::optional<std::string> chosen_by;  // read as the tenth column, written as the fourteenth key
  std::optional<std::string> rationale;
  std::optional<std::string> result;
  std::int32_t sequence = 0;
  std::string created_at;
};
void to_json(ojson& j, const TaskNodeRecord& n);

// The listing of one task's nodes (?1); task_node_from_row reads its columns in order.
inline constexpr std::string_view kTaskNodeListing =
    "SELECT id, task_id, parent_id, label, description, node_type, status, choices_json, chosen_option, chosen_by, "
    "recommendation, files_json, verify_command, user_preference, rationale, result, sequence, created_at "
    "FROM task_nodes WHERE task_id = ?1 ORDER BY sequence ASC, created_at ASC";
Result<TaskNodeRecord> task_node_from_row(const Row& r);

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
