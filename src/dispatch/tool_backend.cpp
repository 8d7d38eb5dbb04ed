#include "dispatch/tool_backend.hpp"

#include "tools/tool_registry.hpp"
#include "tools/tool_road.hpp"

namespace varnel::dispatch {

std::shared_ptr<ToolBackend> registry_backend(std::shared_ptr<const tools::ToolRegistry> registry) {
  return tools::registry_backend(std::move(registry));
}

}  // namespace varnel::dispatch
