// ToolBackend: how the dispatch reaches the tools it does not run itself (built-in
// tools, MCP servers, language servers, the embedded browser's page inspection).
// Implementations are thread-safe: the read-only batch calls execute_tool from several
// threads at once. A call may be abandoned when its time limit passes or the mission is
// cancelled; the token handed in is cancelled then.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::tools {
class ToolRegistry;
}

namespace varnel::dispatch {

class ToolBackend {
 public:
  virtual ~ToolBackend() = default;
  // A built-in tool (or a plugin or custom tool the registry finds by name).
  virtual protocol::ToolOutcome execute_tool(const std::string& name, const json& args, const std::string& workspace,
                                             const std::string& task_id, const platform::CancelToken& token) = 0;
  // A tool of the workspace's MCP servers that no run-time entry answers.
  virtual protocol::ToolOutcome call_mcp_tool(const std::string& name, const json& args, const std::string& workspace,
                                              const platform::CancelToken& token);
  // A language-server tool; nullopt when no language server runs for the workspace.
  virtual std::optional<protocol::ToolOutcome> call_lsp_tool(const std::string& name, const json& args,
                                                             const std::string& workspace,
                                                             const platform::CancelToken& token);
  // The page inspection report (JSON text) of the embedded browser.
  virtual Result<std::string> inspect_webpage(const std::string& inspection_id, const std::optional<std::string>& url,
                                              const platform::CancelToken& token);
};

// A tool's Result as an outcome: its error as "Error: {}", its text as outcome_of_text.
protocol::ToolOutcome outcome_of(Result<std::string> result);

// One call of an entry without a handler (or of a name no table knows) on the backend:
// a language-server tool goes to the language server, a handler-less MCP entry (the MCP
// family's) to the MCP servers, the rest to execute_tool.
protocol::ToolOutcome run_on_backend(ToolBackend& backend, const protocol::ToolEntry* entry, const std::string& name,
                                     const json& args, const std::string& workspace, const std::string& task_id,
                                     const platform::CancelToken& token);

// The built-in tools through one function with the registry's signature
// (name, arguments, workspace, task id); src/app wires tools::ToolRegistry::call_tool_for.
using BuiltinToolFn = std::function<Result<std::string>(const std::string& name, const json& args,
                                                        const std::string& workspace, const std::string& task_id)>;
std::shared_ptr<ToolBackend> backend_from_function(BuiltinToolFn fn);
// The built-in tools of a registry; an empty workspace or task id is passed as none.
std::shared_ptr<ToolBackend> registry_backend(std::shared_ptr<const tools::ToolRegistry> registry);

// The process default, set once at start-up by src/app; a backend that answers every
// call with "Error: tool backend not configured" until then.
void set_default_tool_backend(std::shared_ptr<ToolBackend> backend);
std::shared_ptr<ToolBackend> default_tool_backend();

}  // namespace varnel::dispatch
