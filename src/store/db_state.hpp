// DbState: the one writing connection to chats.db behind one mutex, shared by every
// subsystem for the life of the process, and a few read-only connections that long
// listings borrow so they never hold the writers. Short writes may share one commit
// (write()). A guard whose holder leaves by an exception marks the state poisoned;
// later locks then fail with their operation's text. A round's short writes share the
// commit of its RoundCommit, which the loop makes and hands to whoever writes for it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"
#include "platform/events.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

inline constexpr std::string_view kLockFailed = "Failed to lock db";      // conversations, tasks, keys, agents...
inline constexpr std::string_view kDbLockFailed = "DB Lock failed";       // token usage, skills, cards, journal...
inline constexpr std::string_view kDbLockFailedLower = "DB lock failed";  // companion inbox and grants
inline constexpr std::string_view kDbLockShort = "DB Lock";
inline constexpr std::string_view kDatabaseBusy = "Database is busy, please try again";

class DbState;
class RoundCommit;
class LogWatch;

// A round as the store knows it: the number the store gave it as it began (see
// RoundCommit), never given twice in the process, so a write that outlived its round
// cannot name the next one. None (0) names no round: its writes commit at once.
struct RoundId {
  std::uint64_t n = 0;
  explicit operator bool() const { return n != 0; }
  bool operator==(const RoundId&) const = default;
};

// What became of the writes a run held back over its rounds (see RoundCommit): the first
// failure that kept a commit of them from being stored for good, set by whichever thread
// committed or synced them. Once it is set, nothing that run wrote since can be counted on.
class HeldOutcome {
 public:
  std::optional<std::string> failure() const;
  void fail(const std::string& text);  // the first one stays

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
};

// The failure of a commit whose pages the disk refused, as a run reports it.
std::string rows_not_written_text(std::string_view reason);

// What lost a run's rows: a failure of its own commits, or a failed sync of the store
// since (the commits before it may be gone with it); nullopt while all are kept.
std::optional<std::string> rows_failure(const HeldOutcome& rows, const DbState& db);

// Tables whose rows a caller may keep between its reads, grouped as they are read
// together: a task's settings, its plan's nodes, the key pool (keys, sign-in, config).
enum class TableGroup : std::uint8_t { Tasks, TaskNodes, Keys };
inline constexpr std::size_t kTableGroups = 3;

// How far the writes to each group had got when it was taken. Values read after a
// stamp stay current for as long as a later stamp of their group equals it.
struct WriteStamps {
  std::array<std::uint64_t, kTableGroups> n{};
  std::uint64_t of(TableGroup g) const { return n[static_cast<std::size_t>(g)]; }
};

// Runs `write` on `conn` with the rows its statements change counted for no group: for
// a write of a key's usage alone (tokens_used), which changes no row a reader keeps but
// the order of a listing by usage, which is kept only where one row leaves no order.
Status usage_write(Connection& conn, const std::function<Status()>& write);

class DbGuard {
 public:
  DbGuard(DbGuard&&) noexcept = default;
  DbGuard& operator=(DbGuard&&) noexcept = default;
  ~DbGuard();
  Connection& conn() { return *conn_; }
  Connection* operator->() { return conn_; }

 private:
  friend class DbState;
  DbGuard(std::unique_lock<std::timed_mutex> lk, Connection* c, std::atomic<bool>* poisoned)
      : lk_(std::move(lk)), conn_(c), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  // Declared first, so it ends after the lock: events emitted under the guard reach
  // their listeners once the database is free again.
  platform::EventDeferral events_;
  std::unique_lock<std::timed_mutex> lk_;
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
  // As lock(), for a short step on tables no held write touches (see write_held): the
  // writes held by then stay queued for their round's commit.
  Result<DbGuard> lock_beside_held(std::string_view poison_text = kLockFailed) const;
  // For listings: a poisoned state fails with `poison_text` as lock() does.
  Result<ReadGuard> read(std::string_view poison_text = kLockFailed) const;
  // A read on one of the pooled read-only connections alone, for tables no held write
  // touches: it never takes the writers' lock. nullopt when none can be had (no file,
  // not in WAL mode, a poisoned state).
  std::optional<ReadGuard> read_pooled() const;
  // The state open on the database file at `path` in this process (the same file by its
  // device and inode, whatever the path's spelling), if one is.
  static std::optional<DbState> open_on(const std::string& path);
  // Single attempt; nullopt when held elsewhere, an error when poisoned.
  Result<std::optional<DbGuard>> try_lock(std::string_view poison_text = kLockFailed) const;
  // Waits in line for the lock until `deadline`; nullopt when it is still held then.
  Result<std::optional<DbGuard>> try_lock_until(std::chrono::steady_clock::time_point deadline,
                                                std::string_view poison_text = kLockFailed) const;
  // Runs `body(conn)` on the writers' connection and returns its result once the commit
  // that holds its statements is durable. Bodies that arrive while the connection is busy
  // run one after another in one transaction, so one sync of the log serves them all;
  // each keeps its own outcome, as if its statements had committed on their own. When
  // the shared transaction fails as a whole, each body runs again alone. So a body must
  // touch nothing but the connection: it may run twice, and on another writer's thread.
  // A poisoned state fails with `poison_text`, as lock() does.
  template <class F>
  auto write(F&& body, std::string_view poison_text = kLockFailed) const -> std::invoke_result_t<F&, Connection&>;
  // A short write into `round`'s commit: `body` is queued and runs, in order with the
  // others queued, in one transaction at the round's end or as soon as anyone takes the
  // connection (so every later statement and read sees it). With no round (null, ended,
  // or of another store) it runs now. `then` runs once its body's statements are durable
  // and only when the body returned true, in its place in the round's event order; it
  // may emit events but must not take the database.
  void write_held(RoundId round, std::function<bool(Connection&)> body, std::function<void()> then = {}) const;
  bool poisoned() const;
  // Every row change this state's connection makes is counted for its table's group;
  // a commit by any other connection to the file moves every group. The writes queued
  // for a round run first, so they are counted. nullopt when it cannot be told
  // (poisoned, or the file's version unreadable): whoever keeps rows reads them afresh.
  std::optional<WriteStamps> write_stamps() const;
  // Whether both are copies of one state (one connection, one set of stamps).
  bool same_store(const DbState& other) const { return s_ == other.s_; }
  // Moves every committed page of the write-ahead log into the main file and empties the
  // log, so the main file alone holds every row (a copy of it is a whole backup), as
  // SQLite does itself when the last connection closes. For the end of the process. It
  // waits for other connections as a writer does; a reader that still holds the log after
  // `wait` leaves it to the next start, which is no failure: its rows are safe in it.
  Status checkpoint(std::chrono::milliseconds wait = kBusyTimeout) const;
  // Why this state writes nothing more, once a sync of its log failed: the commits since
  // the last good sync may be lost, and any later one would rest on them.
  std::optional<std::string> sync_failure() const;
  // `fn` learns of the failed sync once, with its text (at once when it failed already),
  // on whichever thread found it; it must not take the database.
  void when_sync_fails(std::function<void(const std::string& text)> fn) const;
  // Once a sync failed, a task's status that could not be stored, so what is reported of
  // the task is what became of it; and those statuses by task id. Before it, nothing.
  void note_unstored_status(const std::string& task_id, std::string status) const;
  std::map<std::string, std::string, std::less<>> unstored_statuses() const;
  // For tests of the poisoned-lock texts.
  void poison_for_test() const;
  // For tests of the shared commit: bodies waiting for a commit.
  std::size_t writers_waiting_for_test() const;
  // For tests of the listings' readers: read connections kept open while idle.
  std::size_t idle_readers_for_test() const;

 private:
  struct Writer;
  struct Group;
  struct FollowUps;
  Status write_unit(const std::function<Status(Connection&)>& body, std::string_view poison_text) const;
  void commit_together(std::vector<Writer*>& batch) const;
  void run_alone(Writer& w) const;
  friend class RoundCommit;
  struct Held;
  struct Shared;
  struct Syncer;
  // With the connection held: the queued writes, in one commit when it can be had; the
  // follow-ups of the work that is in are handed back in `out`. With `aside`, the commit
  // does not wait for the log's sync, and `out` also holds the outcomes and event
  // orders the sync settles.
  static void run_held(Shared& s, FollowUps& out, bool aside);
  // The queued writes committed now and made durable by the syncer; false when that
  // cannot be done here (no file in WAL mode with full syncs, or a poisoned state).
  bool commit_held_aside() const;
  // The same with the connection held. FollowUpHere: no syncer thread, the log was
  // synced here and `then` holds the follow-ups for the caller to run.
  enum class Aside { No, Done, FollowUpHere };
  Aside commit_aside_taken(FollowUps& then) const;
  // With the connection just taken: the queued writes, aside when every queued write
  // allows it, whoever takes it.
  void run_taken_held() const;
  // A round still open on this store, with what its writes carry.
  struct OpenRound {
    RoundId id;
    bool aside = false;  // its sync may run aside
    std::shared_ptr<HeldOutcome> outcome;
    std::shared_ptr<platform::EventOrder> events;
  };
  struct Shared {
    Shared();
    ~Shared();
    std::timed_mutex mu;
    std::atomic<bool> poisoned{false};  // set under mu; read without it by read()
    Connection conn;
    std::atomic<std::size_t> held_count{0};  // queued writes; read without a lock on the way in
    std::mutex held_mu;
    std::vector<std::unique_ptr<Held>> held;  // under held_mu
    // The open rounds of this store, under held_mu: a write handed a round that has
    // ended (a call that outlived its round) or one of another store runs at once.
    std::vector<OpenRound> open_rounds;
    std::string file;                // the database's file; empty for none
    int aside_level = -1;            // under mu: the sync level to restore, 0 when no aside commit; -1 unknown
    std::unique_ptr<Syncer> syncer;  // under mu, made on first use
    std::array<std::atomic<std::uint64_t>, kTableGroups> writes{};  // row changes, by the connection's hook
    std::int64_t data_version = -1;                                 // under mu: the file's, as last read
    std::uint64_t others_commits = 0;                               // under mu: times it moved since
    std::atomic<bool> unsynced{false};                              // a sync of the log failed; set once
    mutable std::mutex unsynced_mu;
    std::string unsynced_text;                                            // under unsynced_mu
    std::vector<std::function<void(const std::string&)>> sync_listeners;  // under unsynced_mu
    std::map<std::string, std::string, std::less<>> unstored_statuses;    // under unsynced_mu
    bool writes_refused = false;    // under mu: the connection was made read-only for it
    std::shared_ptr<LogWatch> log;  // under mu: the log SQLite writes, once it has one
    // With mu held: the log the connection writes, the same file for the state's life
    // (another file under its name fails its syncs); null while SQLite has none open.
    std::shared_ptr<LogWatch> log_file();
    std::optional<std::string> sync_failure() const;
    void note_sync_failure(const std::string& text);
    // With mu held: once the log's sync failed, the connection writes nothing more.
    void refuse_writes_if_unsynced();
  };
  DbState(std::shared_ptr<Shared> s, std::shared_ptr<ReadGuard::Pool> readers, std::shared_ptr<Group> group)
      : s_(std::move(s)), readers_(std::move(readers)), group_(std::move(group)) {}
  struct Registry;
  std::shared_ptr<Shared> s_;
  std::shared_ptr<ReadGuard::Pool> readers_;
  std::shared_ptr<Group> group_;
};

template <class F>
auto DbState::write(F&& body, std::string_view poison_text) const -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  if constexpr (std::is_same_v<R, Status>) {
    return write_unit([&](Connection& c) { return body(c); }, poison_text);
  } else {
    std::optional<R> out;
    auto done = write_unit(
        [&](Connection& c) -> Status {
          out.emplace(body(c));
          if (!*out) return fail(out->error());
          return {};
        },
        poison_text);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*out);
  }
}

// The commit a round's short writes share: write() (or DbState::write_held with it)
// queues them, its end runs what is still queued. One per round of a mission, made by
// the loop and handed to whoever writes for the round: the round's rows cost one sync.
// With Durable::Aside that sync runs on another thread once the commit is in, so the
// round goes on (the next request goes out) while the log reaches the disk; the
// follow-ups then run on that thread, and what goes out through `events` afterwards
// waits for them.
class RoundCommit {
 public:
  enum class Durable { Now, Aside };
  // `outcome`, when given, learns of a commit or sync of these writes that failed.
  explicit RoundCommit(const DbState& db, Durable durable = Durable::Now,
                       std::shared_ptr<HeldOutcome> outcome = nullptr,
                       std::shared_ptr<platform::EventOrder> events = nullptr);
  RoundCommit(RoundCommit&& o) noexcept;
  RoundCommit& operator=(RoundCommit&&) = delete;
  RoundCommit(const RoundCommit&) = delete;
  RoundCommit& operator=(const RoundCommit&) = delete;
  ~RoundCommit() { end(); }
  // What names this round to whoever writes for it; it stays its name once moved.
  RoundId id() const { return id_; }
  void write(std::function<bool(Connection&)> body, std::function<void()> then = {}) const {
    db_.write_held(id_, std::move(body), std::move(then));
  }
  // Runs what is still queued; later writes into it run at once.
  void end();

 private:
  DbState db_;
  Durable durable_;
  RoundId id_;  // none once moved from
};

// Retry figures of lock_db (about one second in all); tests shorten them.
struct LockDbTimeouts {
  int attempts = 50;
  std::chrono::milliseconds interval{20};
};

// The retrying lock: waits in line for the lock as long as all the attempts' intervals
// together; then kDatabaseBusy (a poisoned state counts as busy, after the same wait).
Result<DbGuard> lock_db(const DbState& db, const LockDbTimeouts& timeouts = {});
// Map a blocking lock's poisoned failure to the caller's fixed text.
Result<DbGuard> db_lock_or_err(Result<DbGuard> r);        // "DB Lock failed"
Result<DbGuard> db_lock_or_err_short(Result<DbGuard> r);  // "DB Lock"

}  // namespace varnel::store
