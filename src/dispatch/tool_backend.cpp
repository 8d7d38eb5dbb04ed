#include "dispatch/tool_backend.hpp"

#include "tools/tool_registry.hpp"

namespace varnel::dispatch {

using protocol::ToolOutcome;

protocol::ToolOutcome outcome_of(Result<std::string> result) {
  if (!result) return ToolOutcome::error("Error: " + result.error());
  return protocol::outcome_of_text(std::move(*result));
}

ToolOutcome run_on_backend(ToolBackend& backend, const protocol::ToolEntry* entry, const std::string& name,
                           json args, const std::string& workspace, const std::string& task_id,
                           const platform::CancelToken& token) {
  // A family entry stands for names no entry announced: with no language server to
  // answer them they are the backend's like any unknown name.
  if (entry && !entry->family && entry->traits.time_class == protocol::TimeClass::LanguageServer) {
    if (auto l = backend.call_lsp_tool(name, args, workspace, token)) return std::move(*l);
    return ToolOutcome::success(
        "LSP not available — no language server running for this workspace. The agent can use run_shell to "
        "compile/check for errors instead.");
  }
  // MCP servers register their tools as run-time entries; a name of theirs that no
  // entry answers (their family entry) still gets the MCP servers' own answer.
  if (entry && entry->traits.mcp && !entry->handler) return backend.call_mcp_tool(name, args, workspace, token);
  return backend.execute_tool_taking(name, std::move(args), workspace, task_id, token);
}

namespace {

class FunctionBackend final : public ToolBackend {
 public:
  explicit FunctionBackend(BuiltinToolFn fn) : fn_(std::move(fn)) {}
  ToolOutcome execute_tool(const std::string& name, const json& args, const std::string& workspace,
                           const std::string& task_id, const platform::CancelToken& token) override {
    // The tool sees the call's token as its task's token, so its own waits end with it.
    platform::CurrentTokenGuard guard(token);
    return outcome_of(fn_(name, args, workspace, task_id));
  }
  ToolOutcome execute_tool_taking(const std::string& name, json&& args, const std::string& workspace,
                                  const std::string& task_id, const platform::CancelToken& token) override {
    platform::CurrentTokenGuard guard(token);
    return outcome_of(fn_(name, std::move(args), workspace, task_id));
  }

 private:
  BuiltinToolFn fn_;
};

}  // namespace

std::shared_ptr<ToolBackend> backend_from_function(BuiltinToolFn fn) {
  return std::make_shared<FunctionBackend>(std::move(fn));
}

// The one adaptation of the registry's answer to the dispatch's outcome.
std::shared_ptr<ToolBackend> registry_backend(std::shared_ptr<const tools::ToolRegistry> registry) {
  return backend_from_function([registry](const std::string& name, json args, const std::string& workspace,
                                          const std::string& task_id) -> Result<std::string> {
    std::optional<std::string> ws, task;
    if (!workspace.empty()) ws = workspace;
    if (!task_id.empty()) task = task_id;
    return registry->call_tool_for(name, std::move(args), ws, task);
  });
}

}  // namespace varnel::dispatch
