// Checks over the model's Task Tree batches and tool lists: root nodes, parents that
// attach nowhere, and a tool entry by name. The store is
// consulted one node at a time, its lock held for one statement.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace varnel::store {
class DbState;
}

namespace varnel::sandbox {

// Advance `pos` over `nodes` to just after the next root (parent_id missing, null or
// ""); false when none is left.
bool next_root_node(const json& nodes, std::size_t& pos);
// Advance to just after the next node whose parent is neither the anchor, nor a node of
// the batch, nor an existing node of the task; false when every node resolves.
bool next_dangling_parent_ref(const json& nodes, std::size_t& pos, std::string_view anchor_id, const store::DbState& db,
                              std::string_view task_id);
bool task_node_exists(const store::DbState& db, std::string_view task_id, std::string_view node_id);
// The first value whose function.name equals `name`, or null.
const json* find_tool_call_by_name(const json& values, std::string_view name);

}  // namespace varnel::sandbox
