/*
 * Renders a retrospective's nodes as an indented Markdown list and wraps it in the full
 * walkthrough text. The nodes are first grouped by parent id, then drawn depth first from those
 * without a parent. Sections from the ledger follow the result when it has decisions or failed
 * directions.
 */
#include "learning/walkthrough.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/utf8.hpp"

namespace varnel::learning {

// The table points into `nodes`, which must outlive it and not be resized meanwhile. Nodes without
// a parent are grouped under nullopt, where the drawing starts.
ChildrenTable children_table(const std::vector<RetrospectiveNode>& nodes) {
  ChildrenTable t;
  for (const auto& n : nodes) t[n.parent_id].push_back(&n);
  return t;
}

void render_retrospective_tree_md(std::string& out, const ChildrenTable& children,
                                  const std::optional<std::string>& parent, std::size_t depth,
                                  std::set<std::string>& drawn) {
  auto it = children.find(parent);
  if (it == children.end()) return;
  // Copied because the table is const and the sort reorders the list; the stable sort keeps nodes
  // of equal sequence in their input order.
  auto kids = it->second;
  std::ranges::stable_sort(kids, {}, [](const RetrospectiveNode* n) { return n->sequence; });
  for (const RetrospectiveNode* n : kids) {
    // An id is drawn once. A later node with the same id is skipped along with its subtree, which
    // also ends the recursion if ids repeat along a path.
    if (!drawn.insert(n->id).second) continue;
    // The root gets no line of its own, and its children are drawn at its depth, so the stages
    // start at the left margin.
    if (n->id == "r_root") {
      render_retrospective_tree_md(out, children, n->id, depth, drawn);
      continue;
    }
    std::string indent(depth * 2, ' ');
    out += indent + "- " + (n->status == "completed" ? "✅" : "○") + " " +
           (n->node_type == "choice"     ? "🔀"
            : n->node_type == "category" ? "📁"
                                         : "▸") +
           " **" + n->label + "**";
    if (n->description) out += "\n" + indent + "  *Why (phase):* " + std::string(utf8::take(*n->description, 120));
    if (n->rationale) out += "\n" + indent + "  *Rationale:* " + std::string(utf8::take(*n->rationale, 200));
    if (n->result) out += "\n" + indent + "  *What happened:* " + std::string(utf8::take(*n->result, 200));
    // Added without a newline, so it closes whichever line came last: the label, or the last
    // detail under it.
    if (n->maps_to_planned_id) out += " _(planned: `" + *n->maps_to_planned_id + "`)_";
    out += "\n";
    render_retrospective_tree_md(out, children, n->id, depth + 1, drawn);
  }
}

std::string render_walkthrough_md(const std::string& goal, const std::string& workspace, std::uint32_t turns,
                                  const std::vector<RetrospectiveNode>& nodes, const std::string& summary,
                                  const std::optional<mission::TaskLedger>& ledger) {
  std::string out = "# Walkthrough: " + goal + "\n\n**Workspace**: `" + workspace +
                    "`\n**Turns**: " + std::to_string(turns) +
                    "\n**Generated**: " + clock::format_local("%Y-%m-%d %H:%M") + "\n\n";
  out += "## What happened (retrospective tree)\n\n";
  std::set<std::string> drawn;
  render_retrospective_tree_md(out, children_table(nodes), std::nullopt, 0, drawn);
  out += "\n## Result\n\n" + summary + "\n";
  if (ledger) {
    if (!ledger->decisions.empty()) {
      out += "\n## Decisions (ledger)\n\n";
      for (const auto& d : ledger->decisions)
        out += "- **" + d.label + "**: `" + d.chosen + "`" + (d.rationale.empty() ? "" : " — " + d.rationale) + "\n";
    }
    if (!ledger->failed_directions.empty()) {
      out += "\n## Pitfalls encountered\n\n";
      for (const auto& f : ledger->failed_directions) out += "- " + f + "\n";
    }
  }
  return out;
}

}  // namespace varnel::learning
