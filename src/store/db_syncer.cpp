// The log's sync: the log the state writes, the thread that syncs it after commits that
// did not wait, and what the state knows once a sync failed.
#include "store/db_state_parts.hpp"

#include <cerrno>
#include <cstring>

namespace varnel::store {

std::string log_sync_failed(int err) {
  log::error("[VR-Store] syncing the database log failed: {}", std::strerror(err));
  return sync_failed_text();
}

std::shared_ptr<LogWatch> DbState::Shared::log_file() {
  // Once known, the log is the file SQLite opened: while the connection lives SQLite
  // never makes another, so a new file under the name is another program's, which the
  // watch's syncs refuse.
  if (!log && !file.empty()) log = watched_log(file + "-wal");
  return log;
}

std::optional<std::string> DbState::Shared::sync_failure() const {
  if (!unsynced.load()) return std::nullopt;
  std::lock_guard lk(unsynced_mu);
  return unsynced_text;
}

void DbState::Shared::note_sync_failure(const std::string& text) {
  std::vector<std::function<void(const std::string&)>> tell;
  {
    std::lock_guard lk(unsynced_mu);
    if (unsynced.load()) return;
    unsynced_text = text;
    unsynced = true;
    tell = sync_listeners;
  }
  for (auto& fn : tell) {
    try {
      fn(text);
    } catch (const std::exception& e) {
      log::error("[VR-Store] a listener of the failed sync failed: {}", e.what());
    }
  }
}

void DbState::Shared::refuse_writes_if_unsynced() {
  if (writes_refused || !unsynced.load() || !conn.raw()) return;
  // However the sync failed, no connection's checkpoint moves this log into the main file.
  if (log) log->fail();
  // Reads go on; a write through any guard now fails with the failed sync's text instead
  // of being reported stored.
  if (auto text = sync_failure()) conn.refuse_writes(std::move(*text));
  writes_refused = conn.refuses_writes();
}

void DbState::when_sync_fails(std::function<void(const std::string& text)> fn) const {
  {
    std::lock_guard lk(s_->unsynced_mu);
    if (!s_->unsynced.load()) {
      s_->sync_listeners.push_back(std::move(fn));
      return;
    }
  }
  if (auto text = s_->sync_failure()) fn(*text);
}

void DbState::note_unstored_status(const std::string& task_id, std::string status) const {
  std::lock_guard lk(s_->unsynced_mu);
  if (!s_->unsynced.load()) return;
  s_->unstored_statuses[task_id] = std::move(status);
}

std::map<std::string, std::string, std::less<>> DbState::unstored_statuses() const {
  if (!s_->unsynced.load()) return {};
  std::lock_guard lk(s_->unsynced_mu);
  return s_->unstored_statuses;
}

DbState::Syncer::Syncer(Shared& state) : state(state), worker([this] { run(); }) {}

DbState::Syncer::~Syncer() {
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  // A follow-up that held the last copy of the state ends it on the worker itself.
  if (worker.get_id() == std::this_thread::get_id())
    worker.detach();
  else
    worker.join();
}

void DbState::Syncer::add(Job job) {
  {
    std::lock_guard lk(mu);
    jobs.push_back(std::move(job));
  }
  cv.notify_all();
}

void DbState::Syncer::run() {
  std::unique_lock lk(mu);
  for (;;) {
    cv.wait(lk, [&] { return stop || !jobs.empty(); });
    if (jobs.empty()) return;
    auto batch = std::exchange(jobs, {});
    lk.unlock();
    // After a failed sync the log may hold a hole that later syncs do not mend. Each
    // log the batch wrote to is synced once, through the descriptor kept from before.
    std::optional<std::string> failed;
    std::vector<LogWatch*> synced;
    for (auto& job : batch) {
      LogWatch* log = job.log.get();
      if (failed || std::find(synced.begin(), synced.end(), log) != synced.end()) continue;
      synced.push_back(log);
      failed = log ? log->sync() : log_sync_failed(ENOENT);
    }
    if (failed)
      state.note_sync_failure(*failed);
    else
      failed = state.sync_failure();
    for (auto& job : batch) {
      if (failed) job.then.fail(*failed);
      // Here, not through their orders: those wait for this very send.
      for (auto& then : job.then.then) {
        try {
          then.fn();
        } catch (const std::exception& e) {
          log::error("[VR-Store] a commit's follow-up failed: {}", e.what());
        }
      }
      job.sent->sent();
    }
    lk.lock();
  }
}

std::optional<std::string> DbState::sync_failure() const { return s_->sync_failure(); }

}  // namespace varnel::store
