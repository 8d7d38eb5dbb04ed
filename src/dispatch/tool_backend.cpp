#include "dispatch/tool_backend.hpp"

#include "tools/tool_registry.hpp"
#include "tools/tool_road.hpp"

namespace varnel::dispatch {

using protocol::ToolOutcome;

protocol::ToolOutcome outcome_of(Result<std::string> result) {
  if (!result) return ToolOutcome::error("Error: " + result.error());
  return protocol::outcome_of_text(std::move(*result));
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

std::shared_ptr<ToolBackend> registry_backend(std::shared_ptr<const tools::ToolRegistry> registry) {
  return tools::registry_backend(std::move(registry));
}

}  // namespace varnel::dispatch
