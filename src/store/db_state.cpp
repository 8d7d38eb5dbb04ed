#include "store/db_state.hpp"

#include <chrono>
#include <thread>

namespace varnel::store {

DbGuard::~DbGuard() {
  if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
}

DbState::DbState(Connection conn) : s_(std::make_shared<Shared>()) { s_->conn = std::move(conn); }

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
