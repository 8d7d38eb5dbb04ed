// The dispatch's side of the turn's tool backend: the road of one call to it, and the
// backends built from the tool registry.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "protocol/tool_entry.hpp"
#include "turn/tool_backend.hpp"

namespace varnel::tools {
class ToolRegistry;
}

namespace varnel::dispatch {

using turn::ToolBackend;

// A tool's Result as an outcome: its error as "Error: {}", its text as outcome_of_text.
protocol::ToolOutcome outcome_of(Result<std::string> result);

// The built-in tools through one function with the registry's signature
// (name, arguments, workspace, task id); src/app wires tools::ToolRegistry::call_tool_for.
using BuiltinToolFn = std::function<Result<std::string>(const std::string& name, json args,
                                                        const std::string& workspace, const std::string& task_id)>;
std::shared_ptr<ToolBackend> backend_from_function(BuiltinToolFn fn);
// The built-in tools of a registry; an empty workspace or task id is passed as none.
std::shared_ptr<ToolBackend> registry_backend(std::shared_ptr<const tools::ToolRegistry> registry);

}  // namespace varnel::dispatch
