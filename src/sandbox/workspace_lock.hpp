// Per-workspace locks, granted first come, first served. A registry keys its locks by the
// workspace folder in canonical form (as given when that fails), so two spellings of one
// folder share a lock. The guard releases on destruction; it is move-only and may be
// released on another thread than the one that took it. Not re-entrant: a holder that
// asks again for the same workspace in the same registry waits for itself.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"

namespace varnel::sandbox {

class WorkspaceLockRegistry;

class WorkspaceLock {
 public:
  WorkspaceLock(WorkspaceLock&& o) noexcept;
  WorkspaceLock& operator=(WorkspaceLock&& o) noexcept;
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  ~WorkspaceLock();
  const std::string& key() const { return key_; }
  void release();

 private:
  friend class WorkspaceLockRegistry;
  WorkspaceLock(std::shared_ptr<struct WorkspaceLockState> reg, std::string key, std::uint64_t ticket);
  std::shared_ptr<WorkspaceLockState> reg_;
  std::string key_;
  std::uint64_t ticket_ = 0;
};

class WorkspaceLockRegistry {
 public:
  WorkspaceLockRegistry();
  // Waits until every earlier asker of the workspace has released.
  WorkspaceLock acquire(std::string_view workspace);
  // As acquire, but gives up (nullopt, its place in the queue dropped) when the token is cancelled.
  std::optional<WorkspaceLock> acquire(std::string_view workspace, const platform::CancelToken& token);
  // Holders plus waiters of the workspace (0 once all have gone).
  std::size_t queued(std::string_view workspace) const;

 private:
  std::shared_ptr<WorkspaceLockState> s_;
};

// The process-wide registry of writers: delegated specialists that change files take it
// so that they run one at a time per workspace.
WorkspaceLockRegistry& workspace_write_locks();
WorkspaceLock acquire_workspace_lock(std::string_view workspace);
std::optional<WorkspaceLock> acquire_workspace_lock(std::string_view workspace, const platform::CancelToken& token);

// The registry that serialises git and build commands on one working tree. Kept apart
// from the writers' registry, so a specialist holding its write lock can still run them.
WorkspaceLockRegistry& workspace_command_locks();

// The key a registry uses for a folder.
std::string workspace_lock_key(std::string_view workspace);

}  // namespace varnel::sandbox
