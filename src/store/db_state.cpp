// DbState's connection: the writers' lock and its guards, the states open on each file,
// the write stamps, and the writers that share one commit (write()).
#include "store/db_state_parts.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "store/record_row.hpp"

namespace varnel::store {

DbGuard::~DbGuard() {
  if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
}

namespace {
// Enough to share a sync among a busy bridge's writers, few enough to keep the
// connection's hold short.
constexpr std::size_t kMostWritersPerCommit = 64;
}  // namespace

DbState::Shared::Shared() = default;
// The connection outlives the syncer, whose last syncs still name its log.
DbState::Shared::~Shared() { syncer.reset(); }

namespace {

std::optional<TableGroup> group_of_table(std::string_view table) {
  if (table == "tasks") return TableGroup::Tasks;
  if (table == "task_nodes") return TableGroup::TaskNodes;
  if (table == "api_keys" || table == "vr_config" || table == "llm_config") return TableGroup::Keys;
  return std::nullopt;
}

}  // namespace

// The states made on a file, by the file's identity, so a folder with no state handed to
// it (the catalogue's offer sources) still reads through the store's readers.
struct DbState::Registry {
  struct Entry {
    dev_t dev;
    ino_t ino;
    std::weak_ptr<Shared> s;
    std::weak_ptr<ReadGuard::Pool> readers;
    std::weak_ptr<Group> group;
  };
  static Registry& get() {
    static Registry r;
    return r;
  }
  std::mutex mu;
  std::vector<Entry> entries;  // under mu
};

Status usage_write(Connection& conn, const std::function<Status()>& write) {
  ++conn.uncounted_;
  struct Counted {
    Connection& c;
    ~Counted() { --c.uncounted_; }
  } counted{conn};
  return write();
}

DbState::DbState(Connection conn)
    : s_(std::make_shared<Shared>()), readers_(std::make_shared<ReadGuard::Pool>()), group_(std::make_shared<Group>()) {
  const char* file = conn.raw() ? sqlite3_db_filename(conn.raw(), "main") : nullptr;
  if (file && *file) readers_->path = s_->file = file;
  s_->conn = std::move(conn);
  // Called by SQLite for each row a statement of the connection inserts, updates or deletes.
  auto count_row_change = [](void* state, int, const char*, const char* table, sqlite3_int64) {
    auto& s = *static_cast<Shared*>(state);
    if (!table || !s.conn.counts_writes()) return;
    if (auto g = group_of_table(table)) s.writes[static_cast<std::size_t>(*g)].fetch_add(1, std::memory_order_relaxed);
  };
  if (s_->conn.raw()) sqlite3_update_hook(s_->conn.raw(), count_row_change, s_.get());
  // SQLite's own failed sync is the same failed sync as the syncer's.
  s_->conn.on_sync_failure([s = s_.get()](const std::string& text) { s->note_sync_failure(text); });
  (void)s_->log_file();
  struct stat st {};
  if (!s_->file.empty() && ::stat(s_->file.c_str(), &st) == 0) {
    auto& r = Registry::get();
    std::lock_guard lk(r.mu);
    std::erase_if(r.entries, [](const Registry::Entry& e) { return e.s.expired(); });
    r.entries.push_back({st.st_dev, st.st_ino, s_, readers_, group_});
  }
}

std::optional<WriteStamps> DbState::write_stamps() const {
  auto g = lock();
  if (!g) return std::nullopt;
  // Moves with every commit another connection (of this process or another) makes to
  // the file; never with this connection's own, which the hook counts.
  auto version = g->conn().query_one("PRAGMA data_version", {}, row_as<std::int64_t>);
  if (!version) return std::nullopt;
  if (*version != s_->data_version) {
    s_->data_version = *version;
    ++s_->others_commits;
  }
  WriteStamps out;
  // Both parts only grow, so equal sums mean neither moved.
  for (std::size_t i = 0; i < kTableGroups; ++i) out.n[i] = s_->writes[i].load() + s_->others_commits;
  return out;
}

std::optional<DbState> DbState::open_on(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto& r = Registry::get();
  std::lock_guard lk(r.mu);
  std::erase_if(r.entries, [](const Registry::Entry& e) { return e.s.expired(); });
  for (const auto& e : r.entries) {
    if (e.dev != st.st_dev || e.ino != st.st_ino) continue;
    auto s = e.s.lock();
    auto readers = e.readers.lock();
    auto group = e.group.lock();
    if (s && readers && group) return DbState(std::move(s), std::move(readers), std::move(group));
  }
  return std::nullopt;
}

// Whoever takes the connection first runs the writes still queued, under its guard (so
// their events wait for the guard's end): it then sees them, and so does every reader.
Result<DbGuard> DbState::lock(std::string_view poison_text) const {
  std::unique_lock lk(s_->mu);
  if (s_->poisoned) return fail(std::string(poison_text));
  s_->refuse_writes_if_unsynced();
  DbGuard g(std::move(lk), &s_->conn, &s_->poisoned);
  if (s_->held_count.load()) run_taken_held();
  return g;
}

Result<DbGuard> DbState::lock_beside_held(std::string_view poison_text) const {
  std::unique_lock lk(s_->mu);
  if (s_->poisoned) return fail(std::string(poison_text));
  s_->refuse_writes_if_unsynced();
  return DbGuard(std::move(lk), &s_->conn, &s_->poisoned);
}

Result<std::optional<DbGuard>> DbState::try_lock(std::string_view poison_text) const {
  std::unique_lock lk(s_->mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::optional<DbGuard>{};
  if (s_->poisoned) return fail(std::string(poison_text));
  s_->refuse_writes_if_unsynced();
  std::optional<DbGuard> g(DbGuard(std::move(lk), &s_->conn, &s_->poisoned));
  if (s_->held_count.load()) run_taken_held();
  return g;
}

Result<std::optional<DbGuard>> DbState::try_lock_until(std::chrono::steady_clock::time_point deadline,
                                                       std::string_view poison_text) const {
  std::unique_lock lk(s_->mu, deadline);
  if (!lk.owns_lock()) return std::optional<DbGuard>{};
  if (s_->poisoned) return fail(std::string(poison_text));
  s_->refuse_writes_if_unsynced();
  std::optional<DbGuard> g(DbGuard(std::move(lk), &s_->conn, &s_->poisoned));
  if (s_->held_count.load()) run_taken_held();
  return g;
}

bool DbState::poisoned() const {
  std::lock_guard lk(s_->mu);
  return s_->poisoned;
}

void DbState::poison_for_test() const {
  std::lock_guard lk(s_->mu);
  s_->poisoned = true;
}

std::size_t DbState::writers_waiting_for_test() const {
  std::lock_guard lk(group_->mu);
  return group_->queue.size();
}

std::size_t DbState::idle_readers_for_test() const {
  std::lock_guard lk(readers_->mu);
  return readers_->idle.size();
}

Status DbState::write_unit(const std::function<Status(Connection&)>& body, std::string_view poison_text) const {
  Writer me{&body, poison_text, {}, nullptr, false};
  auto& g = *group_;
  std::unique_lock q(g.mu);
  g.queue.push_back(&me);
  while (!me.done) {
    if (g.leading) {
      g.cv.wait(q);
      continue;
    }
    g.leading = true;
    q.unlock();
    std::vector<Writer*> batch;
    {
      // Declared first, so events emitted by the bodies reach listeners once the connection is free.
      platform::EventDeferral events;
      std::unique_lock lk(s_->mu);
      s_->refuse_writes_if_unsynced();
      if (!s_->poisoned && s_->held_count.load()) run_taken_held();
      {
        // Whoever queued while the connection was busy shares this commit.
        std::lock_guard take(g.mu);
        const std::size_t n = std::min(g.queue.size(), kMostWritersPerCommit);
        batch.assign(g.queue.begin(), g.queue.begin() + static_cast<std::ptrdiff_t>(n));
        g.queue.erase(g.queue.begin(), g.queue.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (batch.size() == 1)
        run_alone(*batch.front());
      else
        commit_together(batch);
    }
    q.lock();
    for (auto* w : batch) w->done = true;
    g.leading = false;
    g.cv.notify_all();
  }
  q.unlock();
  if (me.thrown) std::rethrow_exception(me.thrown);
  return std::move(me.result);
}

// With the connection held. A body that throws poisons the state, as leaving a guard by
// an exception does; the bodies after it fail with their poisoned-lock texts.
void DbState::run_alone(Writer& w) const {
  if (s_->poisoned) {
    w.result = fail(std::string(w.poison_text));
    return;
  }
  if (auto failed = s_->sync_failure()) {
    w.result = fail(std::move(*failed));
    return;
  }
  try {
    w.result = (*w.body)(s_->conn);
  } catch (...) {
    w.thrown = std::current_exception();
    s_->poisoned = true;
  }
}

// With the connection held: the bodies in one transaction, one commit for all. A body's
// failed statement is undone by SQLite on its own and the others' work stays, as in
// statements that commit one by one. Only when the transaction fails as a whole (it
// cannot begin, a failure rolled it back, or its commit fails) is the shared work
// undone; then each body runs again alone, so each writer gets the outcome it would
// have had by itself and no writer is told of a commit that did not happen.
void DbState::commit_together(std::vector<Writer*>& batch) const {
  auto& c = s_->conn;
  auto each_alone = [&] {
    for (auto* w : batch)
      if (!w->thrown) run_alone(*w);
  };
  if (s_->poisoned || !c.execute_batch("BEGIN IMMEDIATE")) return each_alone();
  for (auto* w : batch) {
    run_alone(*w);
    if (!c.transaction_open()) return each_alone();
  }
  auto committed = c.execute_batch("COMMIT");
  if (committed) return;
  if (c.transaction_open()) (void)c.execute_batch("ROLLBACK");
  if (!c.transaction_open()) return each_alone();
  // Nothing can be committed now: no writer is told its work is in.
  for (auto* w : batch)
    if (!w->thrown) w->result = fail(committed.error());
}

Result<DbGuard> lock_db(const DbState& db, const LockDbTimeouts& timeouts) {
  // A blocking wait with a deadline, not attempts that sleep: a sleeper only gets the
  // lock if it happens to be free at its next look, and under steady use by waiting
  // writers it almost never is.
  if (timeouts.attempts <= 0) return fail(std::string(kDatabaseBusy));
  const auto deadline = std::chrono::steady_clock::now() + timeouts.attempts * timeouts.interval;
  auto r = db.try_lock_until(deadline);
  if (r && *r) return std::move(**r);
  // A poisoned state is busy too, reported after the same wait.
  if (r) return fail(std::string(kDatabaseBusy));
  std::this_thread::sleep_until(deadline);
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
