// The dispatch's side of the turn's tool backend: the backend built from the tool registry.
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
// For backends that still answer in texts (the scripted ones of tests).
protocol::ToolOutcome outcome_of(Result<std::string> result);

// The built-in tools of a registry; an empty workspace or task id is passed as none.
std::shared_ptr<ToolBackend> registry_backend(std::shared_ptr<const tools::ToolRegistry> registry);

}  // namespace varnel::dispatch
