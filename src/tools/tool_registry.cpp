#include "tools/tool_registry.hpp"

namespace varnel::tools {

ToolRegistry::ToolRegistry(std::shared_ptr<ToolServices> services, ToolLimits limits)
    : services_(services ? std::move(services) : std::make_shared<ToolServices>()), limits_(limits) {}

ToolResult ToolRegistry::call_tool_for(std::string_view name, json arguments, std::optional<std::string>,
                                       std::optional<std::string>) const {
  return services_->other_tool(std::string(name), arguments);
}

}  // namespace varnel::tools
