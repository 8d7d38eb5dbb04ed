#include "sandbox/tool_process.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "sandbox/repository_files.hpp"

namespace varnel::sandbox::detail {

Result<platform::RunResult> run_tool(std::string program, std::vector<std::string> args,
                                     std::optional<std::string_view> workspace, std::chrono::milliseconds limit,
                                     Env env, const platform::CancelToken& token) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(std::move(program));
  for (auto& a : args) argv.push_back(std::move(a));
  auto cmd = platform::Command::program(std::move(argv));
  if (workspace) cmd.cwd = std::filesystem::path(std::string(*workspace));
  cmd.env = std::move(env);
  platform::RunOptions opts;
  opts.time_limit = limit;
  opts.token = token;
  auto res = platform::run_process(cmd, opts);
  if (!res) return res;
  if (res->cancelled) return fail("cancelled");
  if (res->timed_out) return fail(fmt::format("timed out after {} seconds", limit.count() / 1000));
  return res;
}

Result<platform::RunResult> run_git(std::vector<std::string> args, std::string_view workspace,
                                    std::chrono::milliseconds limit, const platform::CancelToken& token) {
  // git would wait on such a file until the limit, or read it without end.
  VR_CHECK(git_may_run_in(workspace));
  std::vector<std::string> full{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return run_tool("git", std::move(full), workspace, limit, {}, token);
}

}  // namespace varnel::sandbox::detail

namespace varnel::sandbox {

Result<platform::RunResult> run_workspace_git(std::vector<std::string> args, std::string_view workspace,
                                              std::chrono::milliseconds limit, const platform::CancelToken& token) {
  return detail::run_git(std::move(args), workspace, limit, token);
}

}  // namespace varnel::sandbox

namespace varnel::sandbox::detail {

std::string combined_output(const platform::RunResult& r) {
  return utf8::lossy(r.stdout_text) + "\n" + utf8::lossy(r.stderr_text);
}

std::string lossy_trimmed(std::string_view bytes) { return std::string(utf8::trim(utf8::lossy(bytes))); }

}  // namespace varnel::sandbox::detail
