// The project checks of the sandbox: a quick compile check after one file changed, the
// full verification that decides the merge, the excerpt of a long build output (saved
// whole under .varnel/logs), and two text tests the completion step uses. The checks
// run the project's own tools, with the workspace's command lock held and a time limit
// on each; they block the caller until the tools have ended.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/tool_process.hpp"

namespace varnel::sandbox {

struct CheckOutcome {
  bool passed = false;
  std::string text;
};

// nullopt when no check applies to the file.
std::optional<CheckOutcome> sandbox_quick_check(std::string_view workspace, std::string_view file_path,
                                                const SandboxOptions& opts = {});
CheckOutcome verify_sandbox(std::string_view workspace, const SandboxOptions& opts = {});
// The project's own command verify_sandbox would run (cargo, npm, go), as a shell line;
// nothing when it would run only its own compile check or none.
std::optional<std::string> verification_command(std::string_view workspace);

struct BuildLogExcerpt {
  std::string excerpt;
  bool truncated = false;
  std::optional<std::string> log_path;  // relative to the workspace; set exactly when truncated
};
BuildLogExcerpt save_build_log(std::string_view output, std::string_view workspace, std::string_view task_id,
                               std::uint32_t attempt);

bool is_port_in_use_error(std::string_view text);
bool is_local_app_review(std::string_view goal);

}  // namespace varnel::sandbox
