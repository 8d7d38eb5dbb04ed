// The walkthrough document of a mission: a header, the retrospective tree as an indented
// list, the result and the ledger's decisions and pitfalls. Reads only its arguments and
// the local clock; any thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mission/ledger.hpp"
#include "store/retrospective_nodes.hpp"

namespace varnel::learning {

using store::RetrospectiveNode;

// Parent id (nullopt for parentless nodes) to its children in input order.
using ChildrenTable = std::map<std::optional<std::string>, std::vector<const RetrospectiveNode*>>;
ChildrenTable children_table(const std::vector<RetrospectiveNode>& nodes);

// Appends the lines of `parent`'s descendants. A node already drawn (a repeated id or a
// cycle) is not drawn again, so a malformed list cannot recurse without end.
void render_retrospective_tree_md(std::string& out, const ChildrenTable& children,
                                  const std::optional<std::string>& parent, std::size_t depth,
                                  std::set<std::string>& drawn);

std::string render_walkthrough_md(const std::string& goal, const std::string& workspace, std::uint32_t turns,
                                  const std::vector<RetrospectiveNode>& nodes, const std::string& summary,
                                  const std::optional<mission::TaskLedger>& ledger);

}  // namespace varnel::learning
