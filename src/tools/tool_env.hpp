// What a built-in tool is made of: its source file names it and holds the function that
// runs it; its definition file (traits and parameter schema, schemas/ or control/ under
// its name, embedded by this folder) states the rest.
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
#include "tools/args.hpp"
#include "tools/tool_services.hpp"

namespace varnel::tools {

// What the helpers under the handlers give (read_file_tool, run_shell_command, …): a text
// or the error text. Folders that want a value or an error call them; a built-in's run
// function turns it into its outcome once (outcome, outcome_of_output).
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
// task (none when the call has none) and the name it was called by. The run function reads
// the arguments once, as its own record (`record<R>()`, see tools/args.hpp).
struct ToolArgs {
  std::string_view name;
  const json& a;
  const std::optional<std::string>& ws;
  const std::optional<std::string>& task;
  const protocol::ShellApproval* approve_shell = nullptr;           // see protocol::ToolContext
  std::optional<std::chrono::steady_clock::time_point> deadline{};  // see protocol::ToolContext

  template <fields::Described R>
  R record() const {
    return protocol::read_arg_record<R>(a);
  }
};

// A built-in's run function: its outcome, with the status the tool gives it.
using ToolRun = protocol::ToolOutcome (*)(const ToolEnv& env, const ToolArgs& call);

struct BuiltinTool {
  std::string name;           // also the name of its definition file
  ToolRun run = nullptr;      // null for Control entries: the dispatch runs them
  bool keeps_limits = false;  // see protocol::ToolEntry
};

// The entry handler that runs `run` with `env`: the call's context read as a ToolArgs.
protocol::ToolHandler make_handler(std::shared_ptr<const ToolEnv> env, ToolRun run);

// A helper's text as the tool's own: Ok, or Error with the error text.
protocol::ToolOutcome outcome(ToolResult r);
// A helper's text that is what came in from outside (a command's output, a file, a page):
// an error is Error; the text is read by protocol::outcome_of_text.
protocol::ToolOutcome outcome_of_output(ToolResult r);

// VR_TRY for a run function: an argument or helper that fails is the call's Error outcome.
#define VR_TOOL_TRY(var, expr)                                                                   \
  auto var##_res_ = (expr);                                                                      \
  if (!var##_res_) return ::varnel::protocol::ToolOutcome::error(std::move(var##_res_.error())); \
  auto var = std::move(*var##_res_)

}  // namespace varnel::tools
