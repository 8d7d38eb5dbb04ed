// What a killed or cancelled git leaves in a workspace's repository, cleared or completed
// at the next mission's start: lock files that no live git holds, and a repository this
// program began to make (marked until its first commit is in by a record in the data
// folder that names the workspace and the `.git` folder this program made, so that nothing
// a workspace carries can mark one). Synchronous; any thread; reads /proc to tell a live
// holder.
#pragma once
#include <filesystem>
#include <string_view>

namespace varnel::sandbox {

// Marks the workspace's repository as being made, before its `git init`: makes its empty
// `.git` folder and records it. True as well for a making already marked. False when the
// mark cannot be written, with no `.git` left by this call (the making goes on unmarked,
// as before), or when a `.git` other than an empty folder is there (nothing to make).
bool mark_repository_making(std::string_view workspace);
// Once its first commit is in.
void clear_repository_making(std::string_view workspace);
// Whether a making this program began was not finished (a kill or a cancel came first):
// the workspace's `.git` is still the folder it made, or no folder with anything in it.
bool repository_making_marked(std::string_view workspace);

// Removes the lock files git keeps beside the index, HEAD, the config, packed-refs and
// the branches and tags in the workspace's own `.git` folder when no live process holds
// them: none has the file open and no git runs in the workspace (a git between its writes
// holds a lock it has closed). Only regular files of the names git gives its locks are
// removed, a branch's or tag's only while it holds what git writes there; no link below
// the workspace is followed, to a folder or a file. A lock owned by another user is left.
// A lock a live git holds is waited for a short while. Returns how many were removed.
std::size_t clear_stale_git_locks(std::string_view workspace);

// Whether a live process holds `lock`: has it open, or is a git whose working folder is
// at or below `worktree`.
bool git_lock_held(const std::filesystem::path& lock, const std::filesystem::path& worktree);

}  // namespace varnel::sandbox
