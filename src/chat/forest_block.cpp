/*
 * Turns a task's node rows into the text block that tells the follow-up agent which trees exist
 * and where work stands. The rows are read under the database lock, then rendered without it.
 * Rendering assigns each node to the root its parent links lead to, counts nodes and pending nodes
 * per root, and then lists the roots, a suggested one and the first pending node. Row order
 * matters: it decides the order of the roots, the suggestion and the current node.
 */
#include "chat/forest_block.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

namespace varnel::chat {
namespace {

// Bounds one node's walk up its parents. With links such as a → b → a the walk would otherwise
// never end. A node more than 10'000 links below its root also stops short of it.
constexpr std::size_t kForestWalkLimit = 10'000;

std::string forest_quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::optional<std::string> render_forest_block(const std::vector<store::ForestNodeRow>& nodes) {
  if (nodes.empty()) return std::nullopt;
  std::unordered_set<std::string> ids;
  for (const auto& n : nodes) ids.insert(n.id);
  std::unordered_map<std::string, std::string> parent_of;
  for (const auto& n : nodes)
    if (n.parent_id && !n.parent_id->empty()) parent_of.emplace(n.id, *n.parent_id);

  // A parent id that is not among the rows counts as no parent. If only b is given and its parent
  // is a, b becomes a root and heads its own cluster.
  auto is_root = [&](const store::ForestNodeRow& n) {
    return !n.parent_id || n.parent_id->empty() || !ids.contains(*n.parent_id);
  };
  // Where the node's parent walk stops: its root, or a node of a cycle.
  auto walk_end = [&](const std::string& start) {
    std::string at = start;
    for (std::size_t moves = 0; moves < kForestWalkLimit; ++moves) {
      auto p = parent_of.find(at);
      if (p == parent_of.end() || !ids.contains(p->second)) break;
      at = p->second;
    }
    return at;
  };
  struct Cluster {
    std::size_t size = 0, pending = 0;
  };
  std::unordered_map<std::string, Cluster> clusters;
  std::vector<const store::ForestNodeRow*> roots;
  for (const auto& n : nodes)
    if (is_root(n)) {
      roots.push_back(&n);
      clusters.emplace(n.id, Cluster{});
    }
  for (const auto& n : nodes) {
    auto c = clusters.find(walk_end(n.id));
    // A walk that stopped in a cycle or at the limit ends on a node that is not a root, so the
    // node is counted nowhere. The cluster sizes can therefore add up to less than the number of
    // rows.
    if (c == clusters.end()) continue;
    c->second.size += 1;
    if (n.status == "pending") c->second.pending += 1;
  }

  std::string out =
      "[TASK TREE FOREST] Same mission, same free canvas — multiple root clusters may coexist.\nDecide from the user's "
      "message (do NOT ask them to pick a mode):\n- Same topic / extend current work → present_deconstruction "
      "mode=graft with anchor_id\n- Unrelated new topic → mode=spawn_cluster (new root, parent_id null); never DELETE "
      "old clusters\n- Cross-cutting join → link_task_nodes (reparent or hub)\n- Rebuild one cluster only → "
      "mode=replace_subtree with that cluster's root as anchor_id\n- Empty-canvas bootstrap is NOT allowed here "
      "(forest "
      "already exists)\n- Short clarifications: answer in chat; do not invent a tree\n\nClusters (roots):\n";
  const store::ForestNodeRow* suggested = nullptr;
  for (const auto* r : roots) {
    const auto& c = clusters[r->id];
    out += fmt::format("  • root id='{}' ", r->id) + forest_quoted(r->label) +
           fmt::format(" — {} node(s), {} pending\n", c.size, c.pending);
    // The first root in row order with pending work wins, not the one with the most.
    if (!suggested && c.pending > 0) suggested = r;
  }
  if (suggested)
    out += fmt::format("\nSuggested active cluster: root '{}' (", suggested->id) + forest_quoted(suggested->label) +
           ") — has pending work.\n";

  // Taken from the rows, not the clusters, so a pending node in a cycle can still be the current
  // one. The current node may also lie outside the suggested cluster, since the two are picked
  // separately.
  std::vector<const store::ForestNodeRow*> pending;
  for (const auto& n : nodes)
    if (n.status == "pending") pending.push_back(&n);
  if (pending.empty()) {
    out += "\nNo pending nodes — forest may be complete. For new user requests use graft/spawn/link as above.";
    return out;
  }
  const auto& cur = *pending.front();
  out += fmt::format("\n▶ CURRENT pending node (id: '{}'): ", cur.id) + forest_quoted(cur.label) +
         fmt::format(" [{}]\n", cur.node_type);
  if (!cur.description.empty()) out += fmt::format("  Description: {}\n", cur.description);
  if (!cur.user_preference.empty())
    out += "  ⭐ USER INSTRUCTION FOR THIS NODE: " + forest_quoted(cur.user_preference) + "\n";
  if (cur.node_type == "choice") out += "  This is a DECISION node. Resolve it before continuing execution.\n";
  std::vector<std::string> annotated;
  for (std::size_t i = 1; i < pending.size(); ++i)
    if (!pending[i]->user_preference.empty())
      annotated.push_back("  - " + forest_quoted(pending[i]->label) +
                          ": user instruction: " + forest_quoted(pending[i]->user_preference));
  if (!annotated.empty()) {
    out += "\nOther pending nodes the user annotated:\n";
    for (std::size_t i = 0; i < annotated.size(); ++i) out += (i ? "\n" : "") + annotated[i];
    out += "\n";
  }
  out +=
      "\nIf resuming the plan: execute the CURRENT node (complete_node), then continue. If the user's latest message "
      "is "
      "new work, choose graft/spawn/link as above.";
  return out;
}

std::optional<std::string> build_forest_block(const store::DbState& db, const std::string& task_id) {
  std::vector<store::ForestNodeRow> rows;
  {
    // The lock is held for the query alone; the rows are moved out so that rendering runs after
    // its release.
    auto g = db.lock();
    if (!g) return std::nullopt;
    auto r = store::forest_node_rows(g->conn(), task_id);
    if (!r) return std::nullopt;
    rows = std::move(*r);
  }
  return render_forest_block(rows);
}

}  // namespace varnel::chat
