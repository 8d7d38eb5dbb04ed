// The shell runner of the agent and the desktop: the screen-capture guard, `bash -c`
// (falling back to `sh -c`) in its own process group, output caps, a time limit, the
// calling thread's cancellation token, the stop of the whole process tree, and the
// spill of long output. Blocks the calling thread; stateless.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"
#include "tools/tool_env.hpp"

namespace varnel::tools {

inline constexpr const char* kScreencaptureRefusal =
    "Blocked: `screencapture` is disabled (it triggers macOS Screen Recording). Use inspect_webpage or analyze_image "
    "on an existing file.";

bool mentions_screencapture(std::string_view command);

// The command moved into `folder` first; the folder is single-quoted for the shell and
// a failed change of folder ends the command.
std::string shell_in_dir(std::string_view folder, std::string_view command);

// Whether a long output text (of a success or of a failed exit; never the time-limit
// text) is spilled to the tool-outputs folder and shortened.
enum class LongOutput { keep, spill };

// Runs a prepared process; success is its standard output (its standard error when that
// is empty), the rest maps to the runner's error texts ("Task join error: {}", the
// time-out text, stderr else stdout). A `deadline` before the limit stops it then, as
// the limit would.
ToolResult run_process_with_timeout(const platform::Command& cmd, std::chrono::seconds limit,
                                    std::chrono::milliseconds exit_drain = std::chrono::milliseconds(500),
                                    LongOutput long_output = LongOutput::keep,
                                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Whether an executable of that name is on $PATH.
bool on_search_path(const char* name);

// The guard, the shell under `limits.shell` (or to the deadline, if sooner), and the
// spill of a long output text.
ToolResult run_shell_command(std::string_view command, const ToolLimits& limits = {},
                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// A JavaScript for Automation script through `osascript` under `limits.jxa`: the guard
// first, then the runner's result as it stands (long output is not spilled).
ToolResult run_jxa_script(std::string_view script, const ToolLimits& limits = {});

// The entries of run_shell and of the two macOS automation tools (refused here).
BuiltinTool run_shell_entry();
BuiltinTool execute_jxa_entry();
BuiltinTool execute_hammerspoon_entry();

}  // namespace varnel::tools
