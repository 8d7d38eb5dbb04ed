// Retrospective tree rows (task_retrospective_nodes): the node record, its row rule and
// its two JSON forms (compact for the front end, pretty for the tree file). Pure
// functions over rows the caller reads under its own lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Row;

struct RetrospectiveNode {
  std::string id;
  std::string task_id;
  std::optional<std::string> parent_id;
  std::string label;
  std::optional<std::string> description;
  std::string node_type;
  std::string status;
  std::optional<std::string> choices_json;
  std::optional<std::string> chosen_option;
  std::optional<std::string> chosen_by;
  std::optional<std::string> recommendation;
  std::optional<std::string> files_json;
  std::optional<std::string> verify_command;
  std::optional<std::string> user_preference;
  std::optional<std::string> rationale;
  std::optional<std::string> result;
  std::int32_t sequence = 0;
  std::string created_at;
  std::optional<std::string> maps_to_planned_id;  // key left out when absent
  std::optional<std::string> source_tool;         // key left out when absent
};
void to_json(ojson& j, const RetrospectiveNode& n);

// One task's nodes (?1); created_at is the last column, read into the eighteenth field.
inline constexpr std::string_view kRetrospectiveNodeListing =
    "SELECT id, task_id, parent_id, label, description, node_type, status, choices_json, chosen_option, chosen_by, "
    "recommendation, files_json, verify_command, user_preference, rationale, result, sequence, maps_to_planned_id, "
    "source_tool, created_at FROM task_retrospective_nodes WHERE task_id = ?1 ORDER BY sequence ASC, created_at ASC";
Result<RetrospectiveNode> retrospective_node_from_row(const Row& r);

std::string retrospective_nodes_compact(const std::vector<RetrospectiveNode>& nodes);
// Two-space indentation, "key": value; an empty list is "[]".
std::string retrospective_nodes_pretty(const std::vector<RetrospectiveNode>& nodes);

}  // namespace varnel::store
