// The sandbox branch of a workspace: its record (`.varnel/sandbox_state.json`), and the
// operations that open it, checkpoint it, count its failed verifications and merge it
// back. Each operation is synchronous, runs git with time limits, and holds the
// workspace's command lock (workspace_command_locks) for its whole course, so two
// missions on one workspace never interleave their git commands. git never runs the
// workspace's hooks or fsmonitor, and names from the state file are checked before use.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "sandbox/tool_process.hpp"

namespace varnel::sandbox {

struct SandboxState {
  std::string original_branch;
  std::string sandbox_branch;
  std::uint32_t consecutive_failures = 0;
  std::vector<std::string> checkpoints;
  bool operator==(const SandboxState&) const = default;
};

std::filesystem::path sandbox_state_path(std::string_view workspace);
// One compact line, keys in field order.
std::string encode_sandbox_state(const SandboxState& s);
// Strict: required keys present, no key twice, right types, the count within 32 bits.
Result<SandboxState> decode_sandbox_state(std::string_view text);
// "Failed to read sandbox state file: {}" / "Failed to parse sandbox state JSON: {}".
Result<SandboxState> read_sandbox_state(std::string_view workspace);
bool sandbox_state_readable(std::string_view workspace);

// "sandbox/" and the task id with every "/" made "-".
std::string sandbox_branch_name(std::string_view task_id);

// The -c options that give a commit in `workspace` the sandbox identity where git has
// none of its own (none where it has).
std::vector<std::string> fallback_identity(std::string_view workspace, const SandboxOptions& opts = {});

// Returns the sandbox branch now checked out.
Result<std::string> prepare_sandbox(std::string_view workspace, std::string_view task_id,
                                    const SandboxOptions& opts = {});
// Commits everything on the current branch; returns the commit hash.
Result<std::string> sandbox_checkpoint(std::string_view workspace, std::string_view task_id,
                                       std::string_view description, const SandboxOptions& opts = {});
Status merge_sandbox(std::string_view workspace, const SandboxOptions& opts = {});
// Drops a sandbox record whose branch does not exist (a run killed between writing the
// record and switching to the branch), so no later run merges a branch never made.
void drop_unmade_sandbox_state(std::string_view workspace, const SandboxOptions& opts = {});
// Adds what the application leaves in a workspace to the repository's exclude file: the
// `.varnel/` folder, the headless runner's HEADLESS_* files, the writer's temporary files.
void exclude_private_files(std::string_view workspace, const SandboxOptions& opts = {});
// A branch name read from the state file, as git may be given it: "The sandbox state names
// an invalid branch '{}'" otherwise.
Status check_state_branch(std::string_view workspace, const std::string& name, const SandboxOptions& opts = {});
// Deletes the temporary files that killed writers left in the workspace; returns how many.
std::size_t remove_stale_temp_files(std::string_view workspace, const SandboxOptions& opts = {});
// The same found by a walk of the folder without git, for a repository being made: asking
// git there would walk the same tree in one more process.
std::size_t remove_stale_temp_files_by_name(std::string_view workspace);
// Raises the failure count and returns it; 0 without a readable state. Never fails.
std::uint32_t save_sandbox_state(std::string_view workspace);

}  // namespace varnel::sandbox
