/*
 * Looks up tool traits and stands in static empty values for an unknown tool or absent table, so
 * callers get a valid reference either way.
 */
#include "flow/flow_tools.hpp"

namespace varnel::flow {

const protocol::ToolTraits& tool_traits(const protocol::ToolTable& tools, std::string_view tool) {
  static const protocol::ToolTraits none{};
  const protocol::ToolEntry* e = tools.find(tool);
  return e ? e->traits : none;
}

const protocol::ToolTable& table_or_none(const std::shared_ptr<const protocol::ToolTable>& table) {
  static const protocol::ToolTable none;
  return table ? *table : none;
}

}  // namespace varnel::flow
