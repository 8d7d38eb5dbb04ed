// ToolBackend: how a turn reaches the tools the dispatch does not run itself (built-in
// tools, MCP servers, language servers).
// Implementations are thread-safe: the read-only batch calls execute_tool from several
// threads at once. A call may be abandoned when its time limit passes or the mission is
// cancelled; the token handed in is cancelled then.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "protocol/tool_entry.hpp"
#include "protocol/tool_outcome.hpp"

namespace varnel::turn {

class ToolBackend {
 public:
  virtual ~ToolBackend() = default;
  // A built-in tool (or a plugin or custom tool the registry finds by name).
  virtual protocol::ToolOutcome execute_tool(const std::string& name, const json& args, const std::string& workspace,
                                             const std::string& task_id, const platform::CancelToken& token) = 0;
  // The same for a caller done with the arguments (they can be megabytes): a backend
  // that would copy them may take them instead.
  virtual protocol::ToolOutcome execute_tool_taking(const std::string& name, json&& args, const std::string& workspace,
                                                    const std::string& task_id, const platform::CancelToken& token) {
    return execute_tool(name, args, workspace, task_id, token);
  }
  // The same with the whole context of the call (who can approve what it runs).
  virtual protocol::ToolOutcome execute_call(const std::string& name, json&& args, const protocol::ToolContext& ctx) {
    return execute_tool_taking(name, std::move(args), std::string(ctx.workspace), std::string(ctx.task_id),
                               ctx.cancel ? *ctx.cancel : platform::current_token());
  }
  // Whether its call of `name` keeps its limits (protocol::ToolEntry::keeps_limits); a
  // backend that does not say so has its calls run where they can be abandoned.
  virtual bool keeps_limits(std::string_view /*name*/) const { return false; }
  // A tool of the workspace's MCP servers that no run-time entry answers.
  virtual protocol::ToolOutcome call_mcp_tool(const std::string& name, const json& args, const std::string& workspace,
                                              const platform::CancelToken& token);
  // A language-server tool; nullopt when no language server runs for the workspace.
  virtual std::optional<protocol::ToolOutcome> call_lsp_tool(const std::string& name, const json& args,
                                                             const std::string& workspace,
                                                             const platform::CancelToken& token);
};

// Answers every call with "Error: tool backend not configured": what a turn whose owner
// wired no tools gets.
std::shared_ptr<ToolBackend> unconfigured_tool_backend();

}  // namespace varnel::turn
