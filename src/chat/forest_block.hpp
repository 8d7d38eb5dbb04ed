// The task-tree forest block a mission follow-up shows its agent: the root clusters of
// the task's canvas, the suggested one, the current pending node and the user's notes
// on pending nodes. Built once per follow-up; pure apart from the one query.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "store/db_state.hpp"
#include "store/task_node_reads.hpp"

namespace varnel::chat {

// Nothing when the task has no nodes, the query fails or the lock is poisoned.
std::optional<std::string> build_forest_block(const store::DbState& db, const std::string& task_id);
// The text for nodes already read, in sequence order; nothing for none.
std::optional<std::string> render_forest_block(const std::vector<store::ForestNodeRow>& nodes);

}  // namespace varnel::chat
