/*
 * Renders node lists as JSON text through their field description, compactly or indented, with
 * "[]" for no nodes.
 */
#include "store/retrospective_nodes.hpp"

#include "store/sqlite.hpp"

namespace varnel::store {

std::string retrospective_nodes_compact(const std::vector<RetrospectiveNode>& nodes) { return ojson(nodes).dump(); }

std::string retrospective_nodes_pretty(const std::vector<RetrospectiveNode>& nodes) {
  if (nodes.empty()) return "[]";
  return ojson(nodes).dump(2);
}

}  // namespace varnel::store
