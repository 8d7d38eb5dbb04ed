// Lays a task's recorded operations, task tree and ledger out as its retrospective tree
// of fixed shape (root, exploration, decisions, execution, outcome) and renders the
// walkthrough. Keeps no state and reads nothing but its arguments and the clock.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "learning/operations.hpp"
#include "mission/ledger.hpp"
#include "protocol/tool_entry.hpp"
#include "store/retrospective_nodes.hpp"

namespace varnel::learning {

struct RetrospectiveInput {
  std::string task_id, goal, workspace;
  std::uint32_t turns = 0;
  std::string summary;
  std::vector<RecordedOperation> operations;
  std::vector<TaskNodeRecord> task_rows;
  std::optional<mission::TaskLedger> ledger;
  // The turn's table its operations' traits are read from; null: a table that knows no tool.
  std::shared_ptr<const protocol::ToolTable> tools;
};

struct RetrospectiveTree {
  std::vector<store::RetrospectiveNode> nodes;
  std::string walkthrough;
};

// Status of a stage from its children's statuses.
std::string roll_up_status(const std::vector<std::string>& statuses);

RetrospectiveTree build_retrospective_tree(const RetrospectiveInput& in);

}  // namespace varnel::learning
