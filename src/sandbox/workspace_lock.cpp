/*
 * Hands out per-workspace locks through numbered tickets. acquire appends a ticket to the
 * workspace's queue and sleeps until that ticket is at the front; the returned guard removes it on
 * release and wakes the waiters, who look again. Guards share ownership of the state with the
 * registry, so a guard can still release after its registry is gone. The write and command
 * registries are separate objects, so holding a lock in one does not block the other.
 */
#include "sandbox/workspace_lock.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace varnel::sandbox {

// One queue of tickets per key; the front ticket holds the lock. A waiter that gives up
// leaves the queue, so nobody behind it waits for a ticket that will never be served.
struct WorkspaceLockState {
  // Guards the queues and the ticket counter.
  mutable std::mutex mu;
  std::condition_variable cv;
  // A queue here is never left empty: drop erases the entry with its last ticket. acquire relies
  // on this when it reads front() without a check.
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> queues;
  // Starts at 1 because a guard uses ticket 0 to mean that it holds nothing.
  std::uint64_t next_ticket = 1;

  // Serves both a holder that releases and a waiter that gives up, so the ticket may be anywhere
  // in the queue.
  void drop(const std::string& key, std::uint64_t ticket) {
    {
      std::lock_guard g(mu);
      auto it = queues.find(key);
      if (it == queues.end()) return;
      auto& q = it->second;
      for (auto t = q.begin(); t != q.end(); ++t)
        if (*t == ticket) {
          q.erase(t);
          break;
        }
      if (q.empty()) queues.erase(it);
    }
    // All workspaces share one condition variable, so waking a single thread might reach a waiter
    // for another key and leave the right one asleep.
    cv.notify_all();
  }
};

std::string workspace_lock_key(std::string_view workspace) {
  std::filesystem::path p{std::string(workspace)};
  std::error_code ec;
  auto canon = std::filesystem::weakly_canonical(p, ec);
  if (ec || canon.empty()) return std::string(workspace);
  // A path ending in a slash keeps it through normalisation, so it is stripped to make "/a/b/" and
  // "/a/b" one key; the root "/" stays.
  auto s = canon.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

WorkspaceLock::WorkspaceLock(std::shared_ptr<WorkspaceLockState> reg, std::string key, std::uint64_t ticket)
    : reg_(std::move(reg)), key_(std::move(key)), ticket_(ticket) {}

// Zeroing the source's ticket keeps its destructor from dropping a lock that now belongs to the
// new guard.
WorkspaceLock::WorkspaceLock(WorkspaceLock&& o) noexcept
    : reg_(std::move(o.reg_)), key_(std::move(o.key_)), ticket_(std::exchange(o.ticket_, 0)) {}

WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far must go before its key and ticket are overwritten, or its queue would
    // stay blocked.
    release();
    reg_ = std::move(o.reg_);
    key_ = std::move(o.key_);
    ticket_ = std::exchange(o.ticket_, 0);
  }
  return *this;
}

WorkspaceLock::~WorkspaceLock() { release(); }

// May be called repeatedly: after the first call the ticket is 0 and nothing more is dropped.
void WorkspaceLock::release() {
  if (reg_ && ticket_ != 0) reg_->drop(key_, ticket_);
  reg_.reset();
  ticket_ = 0;
}

WorkspaceLockRegistry::WorkspaceLockRegistry() : s_(std::make_shared<WorkspaceLockState>()) {}

std::optional<WorkspaceLock> WorkspaceLockRegistry::acquire(std::string_view workspace,
                                                            const platform::CancelToken& token) {
  auto key = workspace_lock_key(workspace);
  std::unique_lock lk(s_->mu);
  // Number and place in the queue are taken under one hold of the mutex, so tickets in a queue are
  // in rising order.
  const auto ticket = s_->next_ticket++;
  s_->queues[key].push_back(ticket);
  auto at_front = [&] {
    auto it = s_->queues.find(key);
    return it != s_->queues.end() && it->second.front() == ticket;
  };
  while (!at_front()) {
    token.wait_for(lk, s_->cv, std::chrono::hours(24), at_front);
    // The front is tested again before cancellation, so a caller whose turn has come gets the lock
    // even if its token was cancelled meanwhile.
    if (!at_front() && token.cancelled()) {
      // drop locks the same non-recursive mutex, so it must be free first.
      lk.unlock();
      s_->drop(key, ticket);
      return std::nullopt;
    }
  }
  return WorkspaceLock(s_, std::move(key), ticket);
}

WorkspaceLock WorkspaceLockRegistry::acquire(std::string_view workspace) {
  return std::move(*acquire(workspace, platform::CancelToken::never()));
}

std::size_t WorkspaceLockRegistry::queued(std::string_view workspace) const {
  auto key = workspace_lock_key(workspace);
  std::lock_guard g(s_->mu);
  auto it = s_->queues.find(key);
  return it == s_->queues.end() ? 0 : it->second.size();
}

WorkspaceLockRegistry& workspace_write_locks() {
  static WorkspaceLockRegistry reg;
  return reg;
}

WorkspaceLockRegistry& workspace_command_locks() {
  static WorkspaceLockRegistry reg;
  return reg;
}

WorkspaceLock acquire_workspace_lock(std::string_view workspace) { return workspace_write_locks().acquire(workspace); }

std::optional<WorkspaceLock> acquire_workspace_lock(std::string_view workspace, const platform::CancelToken& token) {
  return workspace_write_locks().acquire(workspace, token);
}

}  // namespace varnel::sandbox
