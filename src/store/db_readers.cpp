// The read-only connections that long listings borrow (DbState::read, ReadGuard).
#include "store/db_state_parts.hpp"

#include <sqlite3.h>

#include "store/record_row.hpp"

namespace varnel::store {

// A reader whose page cache held this much served a large listing.
constexpr int kCloseReaderAfterCache = 8 << 20;

ReadGuard::~ReadGuard() {
  if (!own_) return;
  // A failed end of the read leaves the connection in an unknown state: it is dropped.
  if (!own_->execute_batch("COMMIT")) return;
  std::unique_lock lk(pool_->mu);
  if (pool_->idle.empty()) {
    // One idle reader keeps its pages warm for the next listing.
    pool_->idle.push_back(std::move(own_));
    return;
  }
  lk.unlock();
  // The others, left by listings that ran together, give their pages back. One that
  // served a large listing closes as this guard ends: kept, it would hold its schema
  // and caches in the allocator's pages the listing spread out, for good. Small ones
  // stay for the next burst of polls, which would otherwise each pay for opening one.
  int cache_used = 0, highwater = 0;
  (void)sqlite3_db_status(own_->raw(), SQLITE_DBSTATUS_CACHE_USED, &cache_used, &highwater, 0);
  if (cache_used >= kCloseReaderAfterCache) return;
  (void)sqlite3_db_release_memory(own_->raw());
  lk.lock();
  pool_->idle.push_back(std::move(own_));
}

Result<ReadGuard> DbState::read(std::string_view poison_text) const {
  if (s_->poisoned.load()) return fail(std::string(poison_text));
  if (s_->held_count.load()) (void)lock(poison_text);  // a listing sees the writes queued before it
  if (auto r = read_pooled()) return std::move(*r);
  // No file, or no second connection to it: the shared one.
  VR_TRY(g, lock(poison_text));
  return ReadGuard(std::move(g), nullptr, readers_);
}

std::optional<ReadGuard> DbState::read_pooled() const {
  if (s_->poisoned.load()) return std::nullopt;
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
      auto mode =
          c ? c->query_one("PRAGMA journal_mode", {}, row_as<std::string>) : Result<std::string>(fail("not open"));
      if (mode && *mode != "wal")
        readers_->usable = false;
      else if (mode && c->execute_batch("PRAGMA cache_size = -32768"))
        own = std::make_unique<Connection>(std::move(*c));
    }
    if (own && own->execute_batch("BEGIN")) return ReadGuard(std::nullopt, std::move(own), readers_);
  }
  return std::nullopt;
}

}  // namespace varnel::store
