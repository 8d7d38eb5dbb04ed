#include "store/db_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <cstring>
#include <thread>

#include "core/log.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

std::optional<std::string> HeldOutcome::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

void HeldOutcome::fail(const std::string& text) {
  std::lock_guard lk(mu_);
  if (!failure_) failure_ = text;
}

std::string rows_not_written_text(std::string_view reason) {
  return fmt::format("The round's rows could not be written: {}", reason);
}

std::optional<std::string> rows_failure(const HeldOutcome& rows, const DbState& db) {
  if (auto failure = rows.failure()) return failure;
  return db.sync_failure();
}

DbGuard::~DbGuard() {
  if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
}

// A reader whose page cache held this much served a large listing.
constexpr int kCloseReaderAfterCache = 8 << 20;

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

// A body waiting for its commit, on its caller's stack until `done`.
struct DbState::Writer {
  const std::function<Status(Connection&)>* body;
  std::string_view poison_text;
  Status result;
  std::exception_ptr thrown;
  bool done = false;  // under Group::mu; result and thrown are final once it is set
};

// The bodies waiting for the connection. One waiting writer at a time leads: it takes
// the connection, then every body queued by then, and commits them together.
struct DbState::Group {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Writer*> queue;
  bool leading = false;
};

namespace {
// Enough to share a sync among a busy bridge's writers, few enough to keep the
// connection's hold short.
constexpr std::size_t kMostWritersPerCommit = 64;

// The failure's text of a sync of the log that failed with `err`.
std::string log_sync_failed(int err) {
  log::error("[VR-Store] syncing the database log failed: {}", std::strerror(err));
  return sync_failed_text();
}
}  // namespace

// One descriptor of the log, open from before the writes it syncs: on Linux a descriptor
// opened after a failed writeback need not hear of it.
struct DbState::LogFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
  // The failure's text when the log cannot be synced.
  std::optional<std::string> sync() const {
    if (::fdatasync(fd) == 0) return std::nullopt;
    return log_sync_failed(errno);
  }
};

std::shared_ptr<const DbState::LogFile> DbState::Shared::log_file() {
  if (file.empty()) return nullptr;
  const std::string path = file + "-wal";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return log;  // none yet: the writes to come make it
  // Only a log made anew (another inode) is opened afresh; the old one's descriptor lives
  // on with the syncs still owed to it.
  if (log && log->dev == st.st_dev && log->ino == st.st_ino) return log;
  auto f = std::make_shared<LogFile>();
  f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd < 0 || ::fstat(f->fd, &st) != 0) return log;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  log = f;
  return log;
}

// What a commit hands on: the follow-ups of the work that is in, each with its round's
// event order; and, where its sync was left aside, the outcomes and orders of every
// write it held, which learn if the sync fails and wait for it.
struct DbState::FollowUps {
  struct Then {
    std::function<void()> fn;
    std::shared_ptr<platform::EventOrder> order;
  };
  std::vector<Then> then;
  std::vector<std::shared_ptr<HeldOutcome>> outcomes;
  std::vector<std::shared_ptr<platform::EventOrder>> orders;
  void add_outcome(const std::shared_ptr<HeldOutcome>& o) {
    if (o && std::find(outcomes.begin(), outcomes.end(), o) == outcomes.end()) outcomes.push_back(o);
  }
  void add_order(const std::shared_ptr<platform::EventOrder>& o) {
    if (o && std::find(orders.begin(), orders.end(), o) == orders.end()) orders.push_back(o);
  }
  bool empty() const { return then.empty() && outcomes.empty(); }
  // The sync failed: nothing of the work is announced, and its runs learn why.
  void fail(const std::string& text) {
    then.clear();
    for (auto& o : outcomes) o->fail(text);
  }
  // Each in its place in its round's order (behind what that round still has aside), or now.
  void run() {
    for (auto& t : std::exchange(then, {})) {
      auto guarded = [fn = std::move(t.fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          log::error("[VR-Store] a commit's follow-up failed: {}", e.what());
        }
      };
      if (t.order)
        t.order->run(std::move(guarded));
      else
        guarded();
    }
  }
};

std::optional<std::string> DbState::Shared::sync_failure() const {
  if (!unsynced.load()) return std::nullopt;
  std::lock_guard lk(unsynced_mu);
  return unsynced_text;
}

void DbState::Shared::note_sync_failure(std::string text) {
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

// Syncs the write-ahead log after commits that did not wait for it, then runs their
// follow-ups in commit order. One sync serves every commit queued by the time it starts.
// A failed sync announces none of them: as with a failed commit, their rows may be gone.
struct DbState::Syncer {
  struct Job {
    FollowUps then;
    std::shared_ptr<platform::EventsAside> sent;
    std::shared_ptr<const LogFile> log;  // the log the job's commits went to
  };
  explicit Syncer(Shared& state) : state(state), worker([this] { run(); }) {}
  ~Syncer() {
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
  void add(Job job) {
    {
      std::lock_guard lk(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_all();
  }
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || !jobs.empty(); });
      if (jobs.empty()) return;
      auto batch = std::exchange(jobs, {});
      lk.unlock();
      // After a failed sync the log may hold a hole that later syncs do not mend. Each
      // log the batch wrote to is synced once, through the descriptor kept from before.
      std::optional<std::string> failed;
      std::vector<const LogFile*> synced;
      for (auto& job : batch) {
        const LogFile* log = job.log.get();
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
  Shared& state;  // owns this syncer
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;  // under mu
  bool stop = false;     // under mu
  std::thread worker;    // last: it starts once the rest is ready
};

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

Status DbState::checkpoint(std::chrono::milliseconds wait) const {
  VR_TRY(g, lock());
  // Pages of a log whose sync failed are not to be trusted into the main file.
  if (auto failed = s_->sync_failure()) return fail(std::move(*failed));
  auto& c = g.conn();
  struct BusyWait {
    Connection& c;
    ~BusyWait() { c.set_busy_timeout(kBusyTimeout); }
  } busy_wait{c};
  // SQLite waits for readers and the writer within the busy timeout, but another
  // connection's checkpoint answers busy at once: that one is waited for here.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    c.set_busy_timeout(std::max(left, std::chrono::milliseconds(0)));
    // Columns: busy, pages in the log, pages moved. Busy: another connection kept the log.
    auto busy = c.query_one("PRAGMA wal_checkpoint(TRUNCATE)", {}, row_as<std::int64_t>);
    if (!busy && !c.last_failure_busy()) return fail(std::move(busy.error()));
    if (busy && *busy == 0) return {};
    if (std::chrono::steady_clock::now() >= until) return {};  // the log stays for the next start
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

struct DbState::Held {
  std::function<bool(Connection&)> body;
  std::function<void()> then;
  bool aside = false;                            // queued into a round whose sync may run aside
  std::shared_ptr<HeldOutcome> outcome;          // the round's, if it has one
  std::shared_ptr<platform::EventOrder> events;  // the round's, if it has one
};

std::optional<std::string> DbState::sync_failure() const { return s_->sync_failure(); }

void DbState::write_held(RoundId round, std::function<bool(Connection&)> body, std::function<void()> then) const {
  if (round) {
    std::lock_guard lk(s_->held_mu);
    auto open =
        std::find_if(s_->open_rounds.begin(), s_->open_rounds.end(), [&](const OpenRound& r) { return r.id == round; });
    if (open != s_->open_rounds.end()) {
      s_->held.push_back(
          std::make_unique<Held>(Held{std::move(body), std::move(then), open->aside, open->outcome, open->events}));
      s_->held_count = s_->held.size();
      return;
    }
  }
  auto g = lock();
  if (!g || s_->sync_failure()) return;
  auto& c = g->conn();
  // A write the disk refused is not followed up as if it were in.
  const auto refused = c.disk_failures();
  if (body(c) && then && c.disk_failures() == refused) then();
}

// As in commit_together: a failed statement is undone by SQLite alone and the other
// writes stay; only when the transaction fails as a whole does each write run again on
// its own, and a `then` runs only for work that is in. Where the disk refused the
// round's pages, nothing of it is kept (each write alone would meet the same disk) and
// the scopes' outcomes learn why.
void DbState::run_held(Shared& s, FollowUps& out, bool aside) {
  std::vector<std::unique_ptr<Held>> items;
  {
    std::lock_guard lk(s.held_mu);
    items.swap(s.held);
    s.held_count = 0;
  }
  if (items.empty()) return;
  auto fail_all = [&](const std::string& text) {
    for (auto& item : items)
      if (item->outcome) item->outcome->fail(text);
  };
  if (auto failed = s.sync_failure()) return fail_all(*failed);
  auto& c = s.conn;
  std::vector<char> ran(items.size(), 0);
  auto run = [&](std::size_t i) {
    if (s.poisoned) return;
    try {
      ran[i] = items[i]->body(c) ? 1 : 0;
    } catch (...) {
      s.poisoned = true;  // as a guard left by an exception
    }
  };
  // The log's sync is left to the syncer. NORMAL still syncs around a checkpoint, so
  // the file stays whole; only the commit's own sync moves. The level is set as the
  // statement is prepared, so these never come from the kept statements.
  struct Level {
    Connection& c;
    int restore_to;
    bool relaxed;
    // On every way out: a later commit that waits for its sync must have it.
    ~Level() {
      if (relaxed)
        (void)sqlite3_exec(c.raw(), fmt::format("PRAGMA synchronous = {}", restore_to).c_str(), nullptr, nullptr,
                           nullptr);
    }
  } level{c, s.aside_level,
          aside && !c.transaction_open() &&
              sqlite3_exec(c.raw(), "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK};
  const auto refused_before = c.disk_failures();
  auto disk_refused = [&] { return c.disk_failures() != refused_before; };
  // A commit whose sync SQLite could not make is lost as a failed sync of the syncer's is.
  auto lost = [&](const std::string& reason) {
    if (auto failed = s.sync_failure()) return fail_all(*failed);
    fail_all(rows_not_written_text(reason));
  };
  bool together = !c.transaction_open() && c.execute_batch("BEGIN IMMEDIATE");
  for (std::size_t i = 0; together && i < items.size(); ++i) {
    run(i);
    together = c.transaction_open();
  }
  if (together && (disk_refused() || !c.execute_batch("COMMIT"))) {
    if (c.transaction_open()) (void)c.execute_batch("ROLLBACK");
    if (c.transaction_open()) return lost(c.last_error());  // nothing can be committed now
    together = false;
  }
  if (disk_refused()) return lost(c.last_disk_failure());
  if (!together) {
    std::fill(ran.begin(), ran.end(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) run(i);
    if (disk_refused()) return lost(c.last_disk_failure());
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (aside) {
      out.add_outcome(items[i]->outcome);
      out.add_order(items[i]->events);
    }
    if (ran[i] && items[i]->then) out.then.push_back({std::move(items[i]->then), items[i]->events});
  }
}

namespace {
// Read afresh: a kept statement would give the level as it stood when it was prepared.
int sync_level_now(Connection& c) {
  sqlite3_stmt* st = nullptr;
  int level = -1;
  if (sqlite3_prepare_v2(c.raw(), "PRAGMA synchronous", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    level = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return level;
}
}  // namespace

DbState::Aside DbState::commit_aside_taken(FollowUps& then) const {
  auto& c = s_->conn;
  if (s_->aside_level < 0) {
    // Only a commit that would sync the log itself gains by syncing it aside.
    auto mode = c.query_one("PRAGMA journal_mode", {}, row_as<std::string>);
    const int level = sync_level_now(c);
    s_->aside_level = !s_->file.empty() && mode && *mode == "wal" && level >= 2 ? level : 0;
  }
  if (s_->aside_level == 0) return Aside::No;
  auto log = s_->log_file();
  run_held(*s_, then, true);
  if (then.empty()) return Aside::Done;
  if (!log) log = s_->log_file();  // the log these writes made
  if (!s_->syncer) {
    try {
      s_->syncer = std::make_unique<Syncer>(*s_);
    } catch (const std::system_error& e) {
      // No thread for it: the sync here, and the follow-ups are the caller's, as a plain commit's are.
      log::error("[VR-Store] no thread to sync the database log: {}", e.what());
      if (auto failed = log ? log->sync() : log_sync_failed(ENOENT)) {
        s_->note_sync_failure(*failed);
        s_->refuse_writes_if_unsynced();
        then.fail(*failed);
      }
      return Aside::FollowUpHere;
    }
  }
  // What the rounds send from now on goes out behind these rows' announcements.
  auto sent = std::make_shared<platform::EventsAside>();
  for (auto& order : then.orders) order->after(sent);
  s_->syncer->add({std::move(then), sent, std::move(log)});
  return Aside::Done;
}

bool DbState::commit_held_aside() const {
  FollowUps then;
  {
    std::unique_lock lk(s_->mu);
    if (s_->poisoned) return false;
    s_->refuse_writes_if_unsynced();
    switch (commit_aside_taken(then)) {
      case Aside::No:
        return false;
      case Aside::Done:
        return true;
      case Aside::FollowUpHere:
        break;
    }
  }
  then.run();
  return true;
}

void DbState::run_taken_held() const {
  // Taking the connection midway (a read before the round's request) commits what the
  // rounds queued as their ends would: the sync aside when every queued write allows it,
  // whoever takes it. The follow-ups run under the guard; their events wait for its end.
  bool aside = false;
  {
    std::lock_guard lk(s_->held_mu);
    aside = !s_->held.empty() && std::all_of(s_->held.begin(), s_->held.end(), [](const auto& w) { return w->aside; });
  }
  FollowUps later;
  if (!aside || commit_aside_taken(later) == Aside::No) run_held(*s_, later, false);
  later.run();
}

namespace {
// Every store's rounds are numbered from one count, so no id names a round of another store.
std::atomic<std::uint64_t> g_rounds_begun{0};
}  // namespace

RoundCommit::RoundCommit(const DbState& db, Durable durable, std::shared_ptr<HeldOutcome> outcome,
                         std::shared_ptr<platform::EventOrder> events)
    : db_(db), durable_(durable), id_{g_rounds_begun.fetch_add(1) + 1} {
  std::lock_guard lk(db_.s_->held_mu);
  db_.s_->open_rounds.push_back({id_, durable == Durable::Aside, std::move(outcome), std::move(events)});
}

RoundCommit::RoundCommit(RoundCommit&& o) noexcept
    : db_(o.db_), durable_(o.durable_), id_(std::exchange(o.id_, RoundId{})) {}

void RoundCommit::end() {
  {
    std::lock_guard lk(db_.s_->held_mu);
    if (!std::erase_if(db_.s_->open_rounds, [&](const DbState::OpenRound& r) { return r.id == id_; })) return;
  }
  if (!db_.s_->held_count.load()) return;
  if (durable_ == Durable::Aside && db_.commit_held_aside()) return;
  if (auto g = db_.lock()) return;  // taking it ran them
  // A poisoned state writes nothing more, as a lock failing there skips the row.
  std::lock_guard lk(db_.s_->held_mu);
  for (auto& item : db_.s_->held)
    if (item->outcome) item->outcome->fail(std::string(kLockFailed));
  db_.s_->held.clear();
  db_.s_->held_count = 0;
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
