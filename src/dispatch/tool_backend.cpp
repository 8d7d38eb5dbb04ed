/*
 * Turns a tool's text or error into an outcome for the turn, and passes the tool registry on to
 * the tools side to build its backend.
 */
#include "dispatch/tool_backend.hpp"

#include "tools/tool_registry.hpp"
#include "tools/tool_road.hpp"

namespace varnel::dispatch {

protocol::ToolOutcome outcome_of(Result<std::string> result) {
  if (!result) return protocol::ToolOutcome::error("Error: " + result.error());
  return protocol::outcome_of_text(std::move(*result));
}

std::shared_ptr<ToolBackend> registry_backend(std::shared_ptr<const tools::ToolRegistry> registry) {
  return tools::registry_backend(std::move(registry));
}

}  // namespace varnel::dispatch
