// ShadowRepo: the private git repository in a workspace's `.varnel/snapshots` that keeps
// copies of the files a task changed, one commit per snapshot. Every git call names the
// repository and its work tree explicitly, reads no user or system configuration, runs no
// hook, fsmonitor or filter, and refuses a ".git" that leads elsewhere, so an enclosing
// repository is never reached. Operations block while git runs; no lock.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"

namespace varnel::checkpoint {

struct ShadowRepo {
  std::filesystem::path snapshot_dir;   // <workspace>/.varnel/snapshots, git metadata in .git below it
  std::filesystem::path workspace_dir;  // as the caller passed it
  bool git_available = false;
};

struct ShadowSnapshot {
  std::string hash;
  std::string label;
  std::string timestamp;
};
VARNEL_RECORD(ShadowSnapshot, field("hash", &T::hash), field("label", &T::label), field("timestamp", &T::timestamp))

// Never fails: without git the handle is marked unavailable and nothing is created.
ShadowRepo ensure_shadow_repo(const std::string& workspace_dir);
// The short hash of the new commit; nothing when no file could be copied or nothing changed.
std::optional<std::string> take_snapshot(const ShadowRepo& repo, const std::vector<std::string>& paths,
                                         std::string_view label);
// Newest first, at most `limit`.
std::vector<ShadowSnapshot> read_snapshot_log(const ShadowRepo& repo, std::uint64_t limit);
// The paths written back, spelled as passed. Paths outside the workspace, or with a ".."
// component, are passed over, as are hashes that are not hexadecimal.
std::vector<std::string> revert_files_to_snapshot(const ShadowRepo& repo, const std::string& commit_hash,
                                                  const std::vector<std::string>& paths);

// A path as the workspace sees it: relative ones are taken from the workspace folder.
std::filesystem::path resolve_in_workspace(const std::filesystem::path& workspace, const std::string& path);
// The lexical path of `path` below `workspace`; nothing when it does not lie under it.
std::optional<std::filesystem::path> workspace_relative(const std::filesystem::path& workspace,
                                                        const std::string& path);

}  // namespace varnel::checkpoint
