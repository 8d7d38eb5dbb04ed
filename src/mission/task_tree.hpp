// The deconstruction mode and the language test of a proposed tree, beside the task
// tree walks the agent's tree tools call on a connection they have already locked.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/task_node_edits.hpp"

namespace varnel::mission {

enum class DeconstructionMode { Bootstrap, SpawnCluster, Graft, ReplaceSubtree };

// The tree walks live with the table; these names stay for the tree tools.
using store::collect_task_subtree;
using store::count_task_nodes;
using store::next_task_node_sequence;
using store::reparent_creates_cycle;
using store::task_node_exists;
using store::task_verify_commands;
bool tree_has_cjk_text(const json& nodes);  // a JSON array of node objects
std::optional<DeconstructionMode> parse_deconstruction_mode(std::string_view mode);

}  // namespace varnel::mission
