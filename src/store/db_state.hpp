// DbState: the one writing connection to chats.db behind one mutex, shared by every
// subsystem for the life of the process, and a few read-only connections that long
// listings borrow so they never hold the writers. A guard whose holder leaves by an
// exception marks the state poisoned; later locks then fail with their operation's text.
#pragma once
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/events.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

inline constexpr std::string_view kLockFailed = "Failed to lock db";   // conversations, tasks, keys, agents...
inline constexpr std::string_view kDbLockFailed = "DB Lock failed";    // token usage, skills, cards, journal...
inline constexpr std::string_view kDbLockFailedLower = "DB lock failed";  // companion inbox and grants
inline constexpr std::string_view kDbLockShort = "DB Lock";
inline constexpr std::string_view kDatabaseBusy = "Database is busy, please try again";

class DbState;

class DbGuard {
 public:
  DbGuard(DbGuard&&) noexcept = default;
  DbGuard& operator=(DbGuard&&) noexcept = default;
  ~DbGuard();
  Connection& conn() { return *conn_; }
  Connection* operator->() { return conn_; }

 private:
  friend class DbState;
  DbGuard(std::unique_lock<std::mutex> lk, Connection* c, std::atomic<bool>* poisoned)
      : lk_(std::move(lk)), conn_(c), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  // Declared first, so it ends after the lock: events emitted under the guard reach
  // their listeners once the database is free again.
  platform::EventDeferral events_;
  std::unique_lock<std::mutex> lk_;
  Connection* conn_;
  std::atomic<bool>* poisoned_;
  int exceptions_;
};

// A long read on a read-only connection of its own, inside one read transaction: it
// sees what was committed when it began, and neither waits for nor holds the writers'
// lock (the file is in WAL mode). On a database with no file it is the shared
// connection under the lock.
class ReadGuard {
 public:
  ReadGuard(ReadGuard&&) noexcept = default;
  ~ReadGuard();
  Connection& conn() { return shared_ ? shared_->conn() : *own_; }
  Connection* operator->() { return &conn(); }

 private:
  friend class DbState;
  struct Pool;
  ReadGuard(std::optional<DbGuard> shared, std::unique_ptr<Connection> own, std::shared_ptr<Pool> pool)
      : shared_(std::move(shared)), own_(std::move(own)), pool_(std::move(pool)) {}
  std::optional<DbGuard> shared_;
  std::unique_ptr<Connection> own_;
  std::shared_ptr<Pool> pool_;
};

class DbState {
 public:
  explicit DbState(Connection conn);
  // Blocking lock; a poisoned state fails with `poison_text` without touching the connection.
  Result<DbGuard> lock(std::string_view poison_text = kLockFailed) const;
  // For listings: a poisoned state fails with `poison_text` as lock() does.
  Result<ReadGuard> read(std::string_view poison_text = kLockFailed) const;
  // Single attempt; nullopt when held elsewhere, an error when poisoned.
  Result<std::optional<DbGuard>> try_lock(std::string_view poison_text = kLockFailed) const;
  bool poisoned() const;
  // For tests of the poisoned-lock texts.
  void poison_for_test() const;

 private:
  struct Shared {
    std::mutex mu;
    std::atomic<bool> poisoned{false};  // set under mu; read without it by read()
    Connection conn;
  };
  std::shared_ptr<Shared> s_;
  std::shared_ptr<ReadGuard::Pool> readers_;
};

// Retry figures of lock_db (about one second in all); tests shorten them.
struct LockDbTimeouts {
  int attempts = 50;
  std::chrono::milliseconds interval{20};
};

// The retrying lock: each failed attempt sleeps one interval; after the last,
// kDatabaseBusy (a poisoned state counts as busy).
Result<DbGuard> lock_db(const DbState& db, const LockDbTimeouts& timeouts = {});
// Map a blocking lock's poisoned failure to the caller's fixed text.
Result<DbGuard> db_lock_or_err(Result<DbGuard> r);        // "DB Lock failed"
Result<DbGuard> db_lock_or_err_short(Result<DbGuard> r);  // "DB Lock"

}  // namespace varnel::store
