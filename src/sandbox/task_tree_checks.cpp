/*
 * Scans JSON arrays of unknown shape, checking each type before reading it, so that odd entries
 * are skipped or reported instead of throwing. The two scans that take `pos` can be resumed: start
 * it at 0 and pass it back until the result is false. The parent check tries the batch before it
 * asks the store.
 */
#include "sandbox/task_tree_checks.hpp"

#include <algorithm>

#include "store/db_state.hpp"
#include "store/task_node_edits.hpp"

namespace varnel::sandbox {

bool next_root_node(const json& nodes, std::size_t& pos) {
  if (!nodes.is_array()) return false;
  while (pos < nodes.size()) {
    // Advanced before the tests, so a node found is not found again; its index is pos - 1 on
    // return.
    const json& n = nodes[pos++];
    if (!n.is_object()) continue;
    auto it = n.find("parent_id");
    if (it == n.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) return true;
  }
  return false;
}

bool task_node_exists(const store::DbState& db, std::string_view task_id, std::string_view node_id) {
  auto g = db.lock();
  // Without the lock the node counts as absent, so the parent check reports it as dangling.
  if (!g) return false;
  return store::task_node_exists(g->conn(), std::string(task_id), std::string(node_id));
}

bool next_dangling_parent_ref(const json& nodes, std::size_t& pos, std::string_view anchor_id, const store::DbState& db,
                              std::string_view task_id) {
  if (!nodes.is_array()) return false;
  while (pos < nodes.size()) {
    const json& n = nodes[pos++];
    const json* parent = n.is_object() && n.contains("parent_id") ? &n["parent_id"] : nullptr;
    // Non-objects and roots count as dangling here, whereas next_root_node skips non-objects.
    if (!parent || !parent->is_string() || parent->get_ref<const std::string&>().empty()) return true;
    const auto& pid = parent->get_ref<const std::string&>();
    if (pid == anchor_id) continue;
    // Searches the whole batch, so a parent may stand after its child.
    bool in_batch = std::any_of(nodes.begin(), nodes.end(), [&](const json& o) {
      return o.is_object() && o.contains("id") && o["id"].is_string() && o["id"].get_ref<const std::string&>() == pid;
    });
    if (in_batch) continue;
    if (!task_node_exists(db, task_id, pid)) return true;
  }
  return false;
}

const json* find_tool_call_by_name(const json& values, std::string_view name) {
  if (!values.is_array()) return nullptr;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto f = v.find("function");
    if (f == v.end() || !f->is_object()) continue;
    auto n = f->find("name");
    // The pointer leads into `values` and lasts only as long as that array is unchanged.
    if (n != f->end() && n->is_string() && n->get_ref<const std::string&>() == name) return &v;
  }
  return nullptr;
}

}  // namespace varnel::sandbox
