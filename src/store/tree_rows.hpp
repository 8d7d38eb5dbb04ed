// Column readers shared by the task-tree and retrospective row rules: both tables
// carry the same node columns. Internal to the store folder.
#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace varnel::store::detail {

// The node columns both tables share, read in column order (0-based from `first`).
struct NodeColumns {
  std::string id, task_id;
  std::optional<std::string> parent_id;
  std::string label;
  std::optional<std::string> description;
  std::string node_type, status;
  std::optional<std::string> choices_json, chosen_option, chosen_by, recommendation, files_json, verify_command,
      user_preference, rationale, result;
  std::int32_t sequence = 0;
};
Result<NodeColumns> read_node_columns(const Row& r);

}  // namespace varnel::store::detail
