// What a built-in tool is made of: its source file names it and holds the function that
// runs it; its definition file (traits and parameter schema, schemas/ or control/ under
// its name, read through tooldefs) states the rest.
// A ToolEnv (the registry's services and limits) is shared by the handlers a registry
// builds and lives as long as the longest of them; it is never changed after.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "protocol/tool_entry.hpp"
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

struct ToolEnv {
  std::shared_ptr<ToolServices> services;
  ToolLimits limits;
};

// One call as a tool's run function reads it: the arguments, the workspace folder and the
// task (none when the call has none) and the name it was called by.
struct ToolArgs {
  std::string_view name;
  const json& a;
  const std::optional<std::string>& ws;
  const std::optional<std::string>& task;
};

using ToolRun = ToolResult (*)(const ToolEnv& env, const ToolArgs& call);

struct BuiltinTool {
  std::string name;  // also the name of its definition file
  ToolRun run = nullptr;  // null for Control entries: the dispatch runs them
};

// The entry handler that runs `run` with `env`: the call's context read as a ToolArgs,
// the result as an Ok or Error outcome of the same text.
protocol::ToolHandler make_handler(std::shared_ptr<const ToolEnv> env, ToolRun run);

// A required text argument ("Missing '{}' argument" without it), and one that names a
// path, resolved against the workspace (`restrict`: the writing tools' confinement).
Result<std::string> required_text(const ToolArgs& call, std::string_view key);
Result<std::string> required_path(const ToolArgs& call, std::string_view key, bool restrict);

}  // namespace varnel::tools
