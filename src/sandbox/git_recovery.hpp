// What a killed or cancelled git leaves in a workspace's repository, cleared or completed
// at the next mission's start: lock files that no live git holds, and a repository this
// program began to make (marked by a file in the workspace's `.varnel` folder until its
// first commit is in). Synchronous; any thread; reads /proc to tell a live holder.
#pragma once
#include <filesystem>
#include <string_view>

namespace varnel::sandbox {

// Marks the workspace's repository as being made, before its `git init`; false when the
// mark cannot be written (the making goes on unmarked, as before).
bool mark_repository_making(std::string_view workspace);
// Once its first commit is in.
void clear_repository_making(std::string_view workspace);
// Whether a making was begun and not finished (a kill or a cancel came first).
bool repository_making_marked(std::string_view workspace);

// Removes the lock files git keeps beside the index, HEAD, the config, packed-refs and
// the branches and tags in the workspace's own `.git` folder when no live process holds them: none has the file open
// and no git runs in the workspace (a git between its writes holds a lock it has closed).
// A lock owned by another user is left. A lock a live git holds is waited for a short
// while. Returns how many were removed.
std::size_t clear_stale_git_locks(std::string_view workspace);

// Whether a live process holds `lock`: has it open, or is a git whose working folder is
// at or below `worktree`.
bool git_lock_held(const std::filesystem::path& lock, const std::filesystem::path& worktree);

}  // namespace varnel::sandbox
