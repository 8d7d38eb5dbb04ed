// The one entry point of every built-in agent tool: a call by name with JSON arguments,
// the caller's workspace folder and task id, answered by one success or error text.
// `call_tool_for` blocks the calling thread until the tool is done and watches that
// thread's current cancellation token (platform::current_token()): a cancelled mission
// stops a running command's process tree. The registry holds no per-call state, takes
// no lock of its own and may be called from many threads at once. A name that is not
// built in goes to the plugin definitions (read afresh), then to the custom HTTP tools.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/tool_services.hpp"

namespace varnel::tools {

// Success text, or the error text; both go to the model as the tool's result.
using ToolResult = Result<std::string>;

// Every fixed limit of the built-in tools, with the system's figures as defaults.
struct ToolLimits {
  std::chrono::seconds shell{180};
  std::chrono::seconds jxa{30};
  // rg, grep and their probes: they die with the call and never outlive this limit.
  std::chrono::seconds search{60};
  std::chrono::seconds probe{10};
  // How long a finished shell's output pipes, still held by a backgrounded descendant,
  // are read before the call answers with what it has.
  std::chrono::milliseconds exit_drain{500};
};

class ToolRegistry {
 public:
  // Without services every neighbouring tool answers "not available".
  explicit ToolRegistry(std::shared_ptr<ToolServices> services = nullptr, ToolLimits limits = {});

  ToolResult call_tool_for(std::string_view name, json arguments, std::optional<std::string> workspace_dir,
                           std::optional<std::string> task_id) const;

  const ToolLimits& limits() const { return limits_; }
  ToolServices& services() const { return *services_; }

 private:
  std::shared_ptr<ToolServices> services_;
  ToolLimits limits_;
};

// One-level outline of a JSON value (object members and array elements by kind name).
json json_type_name(const json& value);

}  // namespace varnel::tools
