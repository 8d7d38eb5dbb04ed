#include "store/db_state.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace varnel::store {

DbGuard::~DbGuard() {
  if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
}

// Read connections not in use; a listing takes one, or opens one when none is idle.
struct ReadGuard::Pool {
  std::string path;
  std::atomic<bool> usable{true};  // false once a reader found the file not in WAL mode
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;
};

ReadGuard::~ReadGuard() {
  if (!own_) return;
  // A failed end of the read leaves the connection in an unknown state: it is dropped.
  if (!own_->execute_batch("COMMIT")) return;
  std::lock_guard lk(pool_->mu);
  pool_->idle.push_back(std::move(own_));
}

DbState::DbState(Connection conn) : s_(std::make_shared<Shared>()), readers_(std::make_shared<ReadGuard::Pool>()) {
  const char* file = conn.raw() ? sqlite3_db_filename(conn.raw(), "main") : nullptr;
  if (file && *file) readers_->path = file;
  s_->conn = std::move(conn);
}

Result<ReadGuard> DbState::read(std::string_view poison_text) const {
  if (s_->poisoned.load()) return fail(std::string(poison_text));
  std::unique_ptr<Connection> own;
  if (!readers_->path.empty() && readers_->usable.load()) {
    {
      std::lock_guard lk(readers_->mu);
      if (!readers_->idle.empty()) {
        own = std::move(readers_->idle.back());
        readers_->idle.pop_back();
      }
    }
    if (!own) {
      // Only in WAL mode does a reader leave the writers alone. The same room for a
      // listing's pages as the shared connection has.
      auto c = Connection::open_readonly(readers_->path);
      auto mode = c ? c->query_one("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); })
                    : Result<std::string>(fail("not open"));
      if (mode && *mode != "wal") readers_->usable = false;
      else if (mode && c->execute_batch("PRAGMA cache_size = -32768")) own = std::make_unique<Connection>(std::move(*c));
    }
    if (own && own->execute_batch("BEGIN")) return ReadGuard(std::nullopt, std::move(own), readers_);
  }
  // No file, or no second connection to it: the shared one.
  VR_TRY(g, lock(poison_text));
  return ReadGuard(std::move(g), nullptr, readers_);
}

Result<DbGuard> DbState::lock(std::string_view poison_text) const {
  std::unique_lock lk(s_->mu);
  if (s_->poisoned) return fail(std::string(poison_text));
  return DbGuard(std::move(lk), &s_->conn, &s_->poisoned);
}

Result<std::optional<DbGuard>> DbState::try_lock(std::string_view poison_text) const {
  std::unique_lock lk(s_->mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::optional<DbGuard>{};
  if (s_->poisoned) return fail(std::string(poison_text));
  return std::optional<DbGuard>(DbGuard(std::move(lk), &s_->conn, &s_->poisoned));
}

bool DbState::poisoned() const {
  std::lock_guard lk(s_->mu);
  return s_->poisoned;
}

void DbState::poison_for_test() const {
  std::lock_guard lk(s_->mu);
  s_->poisoned = true;
}

Result<DbGuard> lock_db(const DbState& db, const LockDbTimeouts& timeouts) {
  for (int i = 0; i < timeouts.attempts; ++i) {
    auto r = db.try_lock();
    if (r && *r) return std::move(**r);
    std::this_thread::sleep_for(timeouts.interval);
  }
  return fail(std::string(kDatabaseBusy));
}

Result<DbGuard> db_lock_or_err(Result<DbGuard> r) {
  if (!r) return fail(std::string(kDbLockFailed));
  return r;
}

Result<DbGuard> db_lock_or_err_short(Result<DbGuard> r) {
  if (!r) return fail(std::string(kDbLockShort));
  return r;
}

}  // namespace varnel::store
