// How the sandbox runs git and the project's build tools: a program with separate
// arguments (never a shell), the workspace as working folder, stdin from the null
// device, a time limit and the calling task's cancellation token. Internal to the folder
// but for run_workspace_git, the one way every git the app runs by itself is started.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace varnel::sandbox {

// Every fixed wait and setting of the sandbox operations; tests shorten the waits.
struct SandboxOptions {
  std::chrono::milliseconds git_limit{120'000};
  std::chrono::milliseconds build_limit{600'000};
  // The identity of commits in a repository that has none of its own.
  std::string identity_name = "Varnel Sandbox";
  std::string identity_email = "sandbox@varnel.invalid";
};

// The filters, diff and merge drivers that only the repository's own configuration (its
// config and config.worktree, with what they include) defines.
enum class RepositoryDrivers {
  Kept,  // run, as in the user's own add and commit
  Off,   // turned off, but for the exact commands git-lfs and git-crypt write: a checkout or merge
};

// git in `workspace` with the options that keep the repository's own configuration from
// running a program through it (detail::run_git); the run, or why it did not finish.
Result<platform::RunResult> run_workspace_git(std::vector<std::string> args, std::string_view workspace,
                                              std::chrono::milliseconds limit,
                                              const platform::CancelToken& token = platform::current_token(),
                                              RepositoryDrivers drivers = RepositoryDrivers::Kept);

namespace detail {

using Env = std::vector<std::pair<std::string, std::string>>;

// The finished run, or why it did not finish: the start error, "timed out after N
// seconds" or "cancelled".
Result<platform::RunResult> run_tool(std::string program, std::vector<std::string> args,
                                     std::optional<std::string_view> workspace, std::chrono::milliseconds limit,
                                     Env env = {}, const platform::CancelToken& token = platform::current_token());
// git with the options that keep a workspace's own configuration from running commands
// through it: no fsmonitor program, no hooks, no editor and no signing of a tag; with
// RepositoryDrivers::Off, none of the repository's own drivers either. Fails without running
// `args` when the drivers to turn off cannot be read.
Result<platform::RunResult> run_git(std::vector<std::string> args, std::string_view workspace,
                                    std::chrono::milliseconds limit,
                                    const platform::CancelToken& token = platform::current_token(),
                                    RepositoryDrivers drivers = RepositoryDrivers::Kept);

// The options (and the environment some of them read) that turn off each driver the
// listing of `git config -z --show-scope --get-regexp` names last in the repository's own
// scopes: the value the user's global or system configuration gives it, else a neutral one.
struct ConfigOverrides {
  std::vector<std::string> args;
  Env env;
};
ConfigOverrides repository_driver_overrides(std::string_view listing);

// The overrides of the workspace's repository, read through git; why they could not be read.
Result<ConfigOverrides> read_driver_overrides(std::string_view workspace, std::chrono::milliseconds limit,
                                              const platform::CancelToken& token);

// run_git with the repository's drivers turned off by overrides read before: a checkout and
// the merge after it then run with no git of their own between them.
Result<platform::RunResult> run_git_without(std::vector<std::string> args, std::string_view workspace,
                                            std::chrono::milliseconds limit, const platform::CancelToken& token,
                                            const ConfigOverrides& off);
// Standard output, one line feed, standard error; both decoded with invalid bytes replaced.
std::string combined_output(const platform::RunResult& r);
std::string lossy_trimmed(std::string_view bytes);

}  // namespace detail
}  // namespace varnel::sandbox
