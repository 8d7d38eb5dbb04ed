// Task tree functions the agent's tree tools call on a connection they have already
// locked (never locking themselves), plus the deconstruction mode and the language
// test of a proposed tree. Only next_task_node_sequence reports a store error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {
class Connection;
}

namespace varnel::mission {

enum class DeconstructionMode { Bootstrap, SpawnCluster, Graft, ReplaceSubtree };

bool task_node_exists(store::Connection& conn, const std::string& task_id, const std::string& node_id);
std::int64_t count_task_nodes(store::Connection& conn, const std::string& task_id);
// The root and all its descendants, depth-first, each id once (the root even when absent).
std::vector<std::string> collect_task_subtree(store::Connection& conn, const std::string& task_id,
                                                  const std::string& root_id);
// True when making `child` a child of `new_parent` would close a cycle.
bool reparent_creates_cycle(store::Connection& conn, const std::string& task_id, const std::string& child_id,
                      const std::string& new_parent_id);
Result<std::int32_t> next_task_node_sequence(store::Connection& conn, const std::string& task_id);
// The distinct non-empty verify commands of the task's nodes.
std::vector<std::string> task_verify_commands(store::Connection& conn, const std::string& task_id);
bool tree_has_cjk_text(const json& nodes);  // a JSON array of node objects
std::optional<DeconstructionMode> parse_deconstruction_mode(std::string_view mode);

}  // namespace varnel::mission
