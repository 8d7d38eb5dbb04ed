#include "flow/flow_tools.hpp"

namespace varnel::flow {

const protocol::ToolTraits& tool_traits(const protocol::ToolTable& tools, std::string_view tool) {
  static const protocol::ToolTraits kNone{};
  const protocol::ToolEntry* e = tools.find(tool);
  return e ? e->traits : kNone;
}

const protocol::ToolTable& table_or_none(const std::shared_ptr<const protocol::ToolTable>& table) {
  static const protocol::ToolTable kNone;
  return table ? *table : kNone;
}

}  // namespace varnel::flow
