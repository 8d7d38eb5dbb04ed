// Task tree edits (task_nodes): the nodes the agent's tree tools write in batches, the
// user's node commands (adding, ordering, skipping, choosing, deleting) and the tree
// walks both need. Every function runs on a connection the caller has locked and
// never locks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace varnel::store {

class Connection;
struct TaskNodeRecord;

// The task's nodes by sequence.
Result<std::vector<TaskNodeRecord>> list_task_nodes(Connection& conn, const std::string& task_id);

struct TaskNodeFields {
  std::string id;
  std::optional<std::string> parent;
  std::string label;
  std::optional<std::string> description;
  std::string node_type = "execution";
  std::optional<std::string> choices_json, recommendation, files_json, verify_command;
};
// A pending node at `sequence`; true when one row went in.
bool insert_task_node(Connection& conn, const std::string& task_id, const TaskNodeFields& f, std::int64_t sequence);
// The same after the task's last node.
bool append_task_node(Connection& conn, const std::string& task_id, const TaskNodeFields& f);

// A proposed tree written as one transaction: with `replace_root` that node's subtree
// goes first, and a batch that stores none of its nodes leaves the old subtree in place.
// Nodes are numbered from 0, or after the task's last node with `continue_sequence`;
// `closing` follows them. Nodes without an id are skipped but keep their number.
struct TaskNodeBatch {
  std::vector<TaskNodeFields> nodes;
  std::optional<TaskNodeFields> closing;
  std::optional<std::string> replace_root;
  bool continue_sequence = false;
};
enum class BatchOutcome { Committed, KeptOldSubtree, WithoutTransaction };
BatchOutcome write_task_node_batch(Connection& conn, const std::string& task_id, const TaskNodeBatch& batch);

bool task_node_exists(Connection& conn, const std::string& task_id, const std::string& node_id);
std::int64_t count_task_nodes(Connection& conn, const std::string& task_id);
// The root and all its descendants, depth-first, each id once (the root even when absent).
std::vector<std::string> collect_task_subtree(Connection& conn, const std::string& task_id, const std::string& root_id);
// True when making `child` a child of `new_parent` would close a cycle.
bool reparent_creates_cycle(Connection& conn, const std::string& task_id, const std::string& child_id,
                            const std::string& new_parent_id);
Result<std::int32_t> next_task_node_sequence(Connection& conn, const std::string& task_id);
// The distinct non-empty verify commands of the task's nodes, or of every task's.
std::vector<std::string> task_verify_commands(Connection& conn, const std::string& task_id);
std::vector<std::string> all_verify_commands(Connection& conn);
// true when one row changed.
bool set_task_node_parent(Connection& conn, const std::string& task_id, const std::string& node_id,
                          const std::string& parent_id);
bool complete_task_node(Connection& conn, const std::string& task_id, const std::string& node_id,
                        const std::string& result);
Status delete_task_node_row(Connection& conn, const std::string& task_id, const std::string& node_id);

// The user's node commands.
Status add_user_task_node(Connection& conn, const std::string& task_id, const std::string& id,
                          const std::optional<std::string>& parent, const std::string& label,
                          const std::optional<std::string>& description, const std::string& node_type);
Status prioritize_task_node(Connection& conn, const std::string& task_id, const std::string& node_id);
Status skip_task_node(Connection& conn, const std::string& task_id, const std::string& node_id);
Status set_task_node_preference(Connection& conn, const std::string& task_id, const std::string& node_id,
                                const std::string& preference);
// (the task's workspace, the node's label).
Result<std::pair<std::optional<std::string>, std::string>> task_node_choice_place(Connection& conn,
                                                                                  const std::string& task_id,
                                                                                  const std::string& node_id);
Status resolve_task_node_choice(Connection& conn, const std::string& task_id, const std::string& node_id,
                                const std::string& option, const std::optional<std::string>& rationale);
// Swaps places with the neighbour above ("up") or below.
Status move_task_node_step(Connection& conn, const std::string& task_id, const std::string& node_id,
                           const std::string& direction);
// Its children move up to its parent first.
Status remove_task_node(Connection& conn, const std::string& task_id, const std::string& node_id);

}  // namespace varnel::store
