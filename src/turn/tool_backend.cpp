/*
 * Fallbacks for a backend without servers or tools: tool calls get an error outcome, while a
 * language-server call gets no value, so its caller can tell "none runs" from a failed call.
 */
#include "turn/tool_backend.hpp"

namespace varnel::turn {

using protocol::ToolOutcome;

ToolOutcome ToolBackend::call_mcp_tool(const std::string& name, const json&, const std::string&,
                                       const platform::CancelToken&) {
  return ToolOutcome::error("Error: No MCP server found for tool: " + name);
}

std::optional<ToolOutcome> ToolBackend::call_lsp_tool(const std::string&, const json&, const std::string&,
                                                      const platform::CancelToken&) {
  return std::nullopt;
}

namespace {
class UnconfiguredBackend final : public ToolBackend {
 public:
  ToolOutcome execute_tool(const std::string&, const json&, const std::string&, const std::string&,
                           const platform::CancelToken&) override {
    return ToolOutcome::error("Error: tool backend not configured");
  }
};
}  // namespace

std::shared_ptr<ToolBackend> unconfigured_tool_backend() {
  // One stateless instance serves every caller; a local static is built once, even under
  // concurrent first calls.
  static const auto none = std::make_shared<UnconfiguredBackend>();
  return none;
}

}  // namespace varnel::turn
