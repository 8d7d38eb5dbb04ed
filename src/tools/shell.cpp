/*
 * Runs shell commands and scripts as child processes and turns their outcome into a tool result.
 * run_shell_entry puts a change of folder in front of the command when the call has a workspace,
 * run_shell_command applies the screencapture guard and picks the shell, and
 * run_process_with_timeout does the run and chooses the text. run_jxa_script shares the guard and
 * the runner but starts osascript directly. The only state kept is the shell chosen on first use.
 */
#include "tools/shell.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/utf8.hpp"
#include "tools/templates.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::tools {

namespace {

bool is_separator(char32_t c) {
  return utf8::is_whitespace(c) || c == '&' || c == '(' || c == ')' || c == ';' || c == '|' || c == '`';
}

// Quotes and backslashes are stripped from both ends, so "'/usr/sbin/screencapture'" and
// "\screencapture" both match. 14 is the length of "/screencapture"; the slash keeps
// "/bin/myscreencapture" from matching.
bool piece_matches(std::string_view p) {
  auto trim_char = [](char c) { return c == '"' || c == '\'' || c == '\\'; };
  while (!p.empty() && trim_char(p.front())) p.remove_prefix(1);
  while (!p.empty() && trim_char(p.back())) p.remove_suffix(1);
  return p == "screencapture" || (p.size() >= 14 && p.ends_with("/screencapture"));
}

}  // namespace

// Tests each PATH folder in order. An empty element stands for the current folder, so "/a::/b"
// tries "/a", "." and "/b"; an unset PATH falls back to two system folders.
bool on_search_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Splits the command at separators and tests each piece: "ls;screencapture -x" yields "ls" and
// then "screencapture", which ends the scan with true.
bool mentions_screencapture(std::string_view command) {
  std::size_t pos = 0, start = 0;
  while (pos < command.size()) {
    // at is where the character begins and pos where the next one does, so a separator of several
    // bytes is left out of both neighbouring pieces.
    std::size_t at = pos;
    char32_t c = utf8::decode(command, pos);
    if (is_separator(c)) {
      if (at > start && piece_matches(command.substr(start, at - start))) return true;
      start = pos;
    }
  }
  // The last piece has no separator after it, so the loop never tests it.
  return start < command.size() && piece_matches(command.substr(start));
}

// The command starts on its own line, so "a || b" or "a; b" keeps its meaning and is not joined to
// the cd. The "--" allows a folder name with a leading dash.
std::string shell_in_dir(std::string_view folder, std::string_view command) {
  return fmt::format("cd -- {} || exit 1\n{}", shell_quote(folder), command);
}

// Outcomes are judged in order: failure to run, cancel, time-out, then exit status. The status
// decides only for a process that ended by itself.
ToolResult run_process_with_timeout(const platform::Command& cmd, std::chrono::seconds limit,
                                    std::chrono::milliseconds exit_drain, LongOutput long_output,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  platform::RunOptions o;
  o.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  // Rounded up, so a stop at the caller's deadline comes at it or after, never before.
  if (deadline)
    o.time_limit =
        std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()),
                   std::chrono::milliseconds(0), *o.time_limit);
  o.timeouts.exit_drain = exit_drain;
  auto r = platform::run_process(cmd, o);
  if (!r) return fail(fmt::format("Task join error: {}", r.error()));
  if (r->cancelled) return fail("Task join error: CANCELLED");
  std::string out = utf8::lossy(r->stdout_text);
  if (r->timed_out) {
    std::string_view partial = out.empty() ? std::string_view() : std::string_view(out);
    // Declared outside the branch because partial is only a view into it and is still read by the
    // format call.
    std::string err;
    if (partial.empty()) {
      err = utf8::lossy(r->stderr_text);
      partial = err;
    }
    return fail(
        fmt::format("Command timed out after {}s and was killed (process group terminated). Partial output:\n{}",
                    limit.count(), utf8::take(partial, 4000)));
  }
  // The stream the outcome calls for, else the other: a passing test run may write only to
  // stderr, a failing program only to stdout.
  const bool passed = r->status.success();
  std::string text = utf8::lossy(r->stderr_text);
  // Success takes stdout unless it is empty; failure takes it only when stderr is empty. A program
  // that fails with "x" on stdout and nothing on stderr reports "x".
  if (passed ? !out.empty() : text.empty()) text = std::move(out);
  if (long_output == LongOutput::spill) text = spill_large_tool_output(std::move(text));
  if (passed) return text;
  return fail(std::move(text));
}

ToolResult run_shell_command(std::string_view command, const ToolLimits& limits,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (mentions_screencapture(command)) return fail(kScreencaptureRefusal);
  // Looked up once per process, so a later change of PATH does not alter the choice.
  static const char* const shell = on_search_path("bash") ? "bash" : "sh";
  return run_process_with_timeout(platform::Command::program({shell, "-c", std::string(command)}), limits.shell,
                                  limits.exit_drain, LongOutput::spill, deadline);
}

ToolResult run_jxa_script(std::string_view script, const ToolLimits& limits) {
  if (mentions_screencapture(script)) return fail(kScreencaptureRefusal);
  // The script travels as one argument with no shell between, so it needs no quoting.
  return run_process_with_timeout(
      platform::Command::program({"osascript", "-l", "JavaScript", "-e", std::string(script)}), limits.jxa,
      limits.exit_drain);
}

// The process runner stops the whole tree at the deadline and on the cancel, and the
// rest is bounded work: the call keeps its limits.
namespace {

struct RunShellArgs {
  std::optional<std::string> command;
};
VARNEL_RECORD(RunShellArgs, field("command", &T::command))

}  // namespace

BuiltinTool run_shell_entry() {
  return {"run_shell",
          [](const ToolEnv& env, const ToolArgs& c) -> protocol::ToolOutcome {
            // A missing command ends the call here, before any process is started.
            VR_TOOL_TRY(command, required<&RunShellArgs::command>(c.record<RunShellArgs>()));
            return outcome_of_output(
                run_shell_command(c.ws ? shell_in_dir(*c.ws, command) : command, env.limits, c.deadline));
          },
          true};
}

BuiltinTool execute_jxa_entry() {
  return {"execute_jxa", [](const ToolEnv&, const ToolArgs&) {
            return protocol::ToolOutcome::error("execute_jxa is only available on macOS.");
          }};
}

BuiltinTool execute_hammerspoon_entry() {
  return {"execute_hammerspoon", [](const ToolEnv&, const ToolArgs&) {
            return protocol::ToolOutcome::error("execute_hammerspoon is only available on macOS.");
          }};
}

}  // namespace varnel::tools
