#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/log_watch.hpp"
#include "store/record_row.hpp"

namespace varnel::store {
namespace {

std::string count_error(std::size_t got, int needed) {
  return fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed);
}

std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// SQLite's codes for an fsync of the log, the file or its folder that failed.
bool is_sync_failure(int extended) { return extended == SQLITE_IOERR_FSYNC || extended == SQLITE_IOERR_DIR_FSYNC; }

// The connection only reads from now on, and its last close leaves the log as it stands:
// a checkpoint would move pages whose sync failed into the main file.
void stop_writing(sqlite3* db) {
  (void)sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
}

// A text that changes what names resolve to: statements kept from before it are let go,
// so a dropped table still fails the prepare, as it did before anything was kept.
bool changes_schema(std::string_view sql) {
  for (;;) {  // white space and comments first
    const auto at = sql.find_first_not_of(" \t\r\n");
    sql.remove_prefix(at == std::string_view::npos ? sql.size() : at);
    if (sql.starts_with("--")) {
      const auto nl = sql.find('\n');
      sql.remove_prefix(nl == std::string_view::npos ? sql.size() : nl);
    } else if (sql.starts_with("/*")) {
      const auto close = sql.find("*/", 2);
      sql.remove_prefix(close == std::string_view::npos ? sql.size() : close + 2);
    } else {
      break;
    }
  }
  for (std::string_view word : {"CREATE", "DROP", "ALTER", "ATTACH", "DETACH"})
    if (sql.size() >= word.size() && ascii_iequals(sql.substr(0, word.size()), word)) return true;
  return false;
}

}  // namespace

std::string sync_failed_text() {
  return "Syncing the database log failed. Nothing more can be saved until Varnel is restarted.";
}

// The kept statement of one SQL text and the count of its statements in use.
struct StatementSlot {
  sqlite3_stmt* idle = nullptr;
  int out = 0;
  std::uint64_t used = 0;
  bool stale = false;  // let go at its return
};

// Prepared statements of one connection kept for reuse, one idle statement per SQL
// text: a prepare costs more than most of the statements a round runs.
class StatementCache {
 public:
  // The kept statement for `sql`, or nullptr to prepare one; `slot` is where it goes
  // back, nullptr when it is not to be kept.
  sqlite3_stmt* take(std::string_view sql, StatementSlot*& slot) {
    std::lock_guard lk(mu_);
    slot = nullptr;
    if (closed_) return nullptr;
    auto it = slots_.find(sql);
    if (it == slots_.end()) {
      if (slots_.size() >= kMaxTexts && !evict_one()) return nullptr;
      it = slots_.emplace(std::string(sql), StatementSlot{}).first;
    }
    slot = &it->second;
    slot->used = ++tick_;
    ++slot->out;
    return std::exchange(slot->idle, nullptr);
  }

  // A statement taken for `slot` comes back; nullptr when none could be prepared.
  void give_back(StatementSlot* slot, sqlite3_stmt* s) noexcept {
    std::lock_guard lk(mu_);
    --slot->out;
    if (s && (closed_ || slot->stale || slot->idle)) {
      sqlite3_finalize(s);
    } else if (s) {
      sqlite3_reset(s);  // ends its read of the file
      sqlite3_clear_bindings(s);
      slot->idle = s;
    }
    if (slot->out == 0 && !slot->idle) std::erase_if(slots_, [&](const auto& e) { return &e.second == slot; });
  }

  // Every kept statement let go; those in use go when they come back.
  void clear() noexcept {
    std::lock_guard lk(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.idle) sqlite3_finalize(std::exchange(it->second.idle, nullptr));
      it->second.stale = true;
      it = it->second.out == 0 ? slots_.erase(it) : std::next(it);
    }
  }

  void close() noexcept {
    clear();
    std::lock_guard lk(mu_);
    closed_ = true;
  }

  // The connection's statements share this cache, so it counts what the disk refused them.
  // A sync SQLite could not make is no passing failure: the commits before it may be
  // gone, so the connection writes nothing more and its owner learns why.
  void note_step_failure(sqlite3* db) {
    const int extended = sqlite3_extended_errcode(db);
    const int code = extended & 0xff;
    if (code != SQLITE_FULL && code != SQLITE_IOERR) return;
    std::function<void(const std::string&)> listener;
    {
      std::lock_guard lk(mu_);
      ++disk_failures_;
      disk_failure_ = errmsg(db);
      if (!is_sync_failure(extended) || !refusal_.empty()) return;
      listener = on_sync_failure_;
    }
    const int err = sqlite3_system_errno(db);
    log::error("[VR-Store] syncing the database log failed: {}", err ? std::strerror(err) : errmsg(db));
    const std::string text = sync_failed_text();
    {
      // The connection only reads from its next statement on: made so now, the step's
      // own failure would be read as none.
      std::lock_guard lk(mu_);
      if (refusal_.empty()) refusal_ = text;
      refuse_pending_ = true;
    }
    if (listener) listener(text);
  }
  // With `text` as the answer to every write from now on.
  void refuse_writes(sqlite3* db, std::string text) {
    {
      std::lock_guard lk(mu_);
      if (refusal_.empty()) refusal_ = std::move(text);
      refuse_pending_ = false;
    }
    stop_writing(db);
  }
  // Before a statement: a refusal noted midway takes hold.
  void refuse_if_pending(sqlite3* db) {
    {
      std::lock_guard lk(mu_);
      if (!std::exchange(refuse_pending_, false)) return;
    }
    stop_writing(db);
  }
  // The text of the last failure: a write refused for a failed sync, or the failed sync
  // itself, is told by why; anything else by SQLite's own text.
  std::string error_text(sqlite3* db) {
    const int extended = db ? sqlite3_extended_errcode(db) : SQLITE_OK;
    if ((extended & 0xff) == SQLITE_READONLY || is_sync_failure(extended)) {
      std::lock_guard lk(mu_);
      if (!refusal_.empty()) return refusal_;
    }
    return errmsg(db);
  }
  void set_sync_listener(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(mu_);
    on_sync_failure_ = std::move(fn);
  }
  bool refusing() {
    std::lock_guard lk(mu_);
    return !refusal_.empty();
  }
  std::uint64_t disk_failures() {
    std::lock_guard lk(mu_);
    return disk_failures_;
  }
  std::string last_disk_failure() {
    std::lock_guard lk(mu_);
    return disk_failure_;
  }

 private:
  static constexpr std::size_t kMaxTexts = 96;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  // The least recently used text with no statement in use.
  bool evict_one() {
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it)
      if (it->second.out == 0 && (victim == slots_.end() || it->second.used < victim->second.used)) victim = it;
    if (victim == slots_.end()) return false;
    if (victim->second.idle) sqlite3_finalize(victim->second.idle);
    slots_.erase(victim);
    return true;
  }
  std::mutex mu_;
  std::unordered_map<std::string, StatementSlot, Hash, std::equal_to<>> slots_;
  std::uint64_t tick_ = 0;
  bool closed_ = false;
  std::uint64_t disk_failures_ = 0;
  std::string disk_failure_;
  std::string refusal_;  // set once: the connection writes nothing more
  bool refuse_pending_ = false;
  std::function<void(const std::string&)> on_sync_failure_;
};

// ---- Cursor ----------------------------------------------------------------

Cursor::~Cursor() {
  if (stmt_ && !done_) stmt_->reset();
}

Result<std::optional<Row>> Cursor::next() {
  if (!stmt_ || done_) return std::optional<Row>{};
  auto r = stmt_->step();
  if (!r) {
    done_ = true;
    return fail(std::move(r.error()));
  }
  if (!*r) {
    done_ = true;
    stmt_->reset();
    return std::optional<Row>{};
  }
  return std::optional<Row>(stmt_->row());
}

// ---- Statement -------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    home_ = std::move(o.home_);
    slot_ = o.slot_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  if (home_ && slot_)
    home_->give_back(slot_, stmt_);
  else
    sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  home_.reset();
}

int Statement::param_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }
int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
std::string Statement::last_error() const { return home_ ? home_->error_text(db_) : errmsg(db_); }

Status Statement::bind_value(int idx, const Value& v, bool borrow) {
  // A copy would double a long text in memory; a borrowed one stays put until the run ends.
  const auto keep = borrow ? SQLITE_STATIC : SQLITE_TRANSIENT;
  int rc = SQLITE_OK;
  if (std::holds_alternative<Null>(v)) {
    rc = sqlite3_bind_null(stmt_, idx);
  } else if (auto i = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, idx, *i);
  } else if (auto d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, idx, *d);
  } else if (auto s = std::get_if<std::string>(&v)) {
    if (s->size() >= static_cast<std::size_t>(INT_MAX)) return fail(sqlite3_errstr(SQLITE_TOOBIG));
    rc = sqlite3_bind_text(stmt_, idx, s->data(), static_cast<int>(s->size()), keep);
  } else if (auto t = std::get_if<TextRef>(&v)) {
    if (t->text.size() >= static_cast<std::size_t>(INT_MAX)) return fail(sqlite3_errstr(SQLITE_TOOBIG));
    // A null pointer would bind SQL NULL; an empty view is still a text.
    rc = sqlite3_bind_text(stmt_, idx, t->text.data() ? t->text.data() : "", static_cast<int>(t->text.size()), keep);
  } else {
    auto& b = std::get<Blob>(v);
    if (b.size() >= static_cast<std::size_t>(INT_MAX)) return fail(sqlite3_errstr(SQLITE_TOOBIG));
    rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, idx, 0)
                   : sqlite3_bind_blob(stmt_, idx, b.data(), static_cast<int>(b.size()), keep);
  }
  if (rc != SQLITE_OK) return fail(errmsg(db_));
  return {};
}

Status Statement::bind_none() {
  int n = param_count();
  if (n != 0) return fail(count_error(0, n));
  return {};
}

Status Statement::bind_text(std::string_view v) {
  int n = param_count();
  if (n == 0) return fail(count_error(1, 0));
  VR_CHECK(bind_value(1, Value(TextRef{v}), false));
  if (n != 1) return fail(count_error(1, n));
  return {};
}

Status Statement::bind_i64(std::int64_t v) {
  int n = param_count();
  if (n == 0) return fail(count_error(1, 0));
  VR_CHECK(bind_value(1, Value(v), false));
  if (n != 1) return fail(count_error(1, n));
  return {};
}

Status Statement::bind(const Params& params) { return bind_all(params, false); }
Status Statement::bind_borrowed(const Params& params) { return bind_all(params, true); }

Status Statement::bind_all(const Params& params, bool borrow) {
  int n = param_count();
  std::size_t k = params.size();
  for (std::size_t i = 1; i <= k; ++i) {
    if (i == static_cast<std::size_t>(n) + 1) break;
    VR_CHECK(bind_value(static_cast<int>(i), params[i - 1], borrow));
  }
  std::size_t given = k <= static_cast<std::size_t>(n) ? k : static_cast<std::size_t>(n) + 1;
  if (given != static_cast<std::size_t>(n)) return fail(count_error(given, n));
  return {};
}

Result<bool> Statement::step() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (home_) home_->note_step_failure(db_);
  std::string e = home_ ? home_->error_text(db_) : errmsg(db_);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

// ---- Connection ------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    uncounted_ = std::exchange(o.uncounted_, 0);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Statements still in use keep the handle open until they are dropped.
void Connection::close() noexcept {
  if (cache_) cache_->close();
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open_with(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // Through the VFS that watches each write-ahead log for changes made by other programs.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, watched_vfs());
  if (rc != SQLITE_OK) {
    std::string e = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  Connection c(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  // Enforcement is off by default in SQLite builds; it must precede every other statement.
  char* err = nullptr;
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : errmsg(db);
    sqlite3_free(err);
    return fail(std::move(e));
  }
  return c;
}

Result<Connection> Connection::open(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Connection> Connection::open_readonly(const std::string& path) { return open_with(path, SQLITE_OPEN_READONLY); }

Result<Statement> Connection::prepare(std::string_view sql) {
  const char* rest = nullptr;
  return prepare_first(sql, rest);
}

Result<Statement> Connection::prepare_first(std::string_view sql, const char*& rest) {
  const char* const end = sql.data() + sql.size();
  rest = end;
  if (cache_) cache_->refuse_if_pending(db_);
  const bool schema = changes_schema(sql);
  if (cache_ && schema) cache_->clear();
  StatementSlot* slot = nullptr;
  sqlite3_stmt* s = cache_ && !schema ? cache_->take(sql, slot) : nullptr;
  if (!s) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail) != SQLITE_OK) {
      std::string e = errmsg(db_);
      if (slot) cache_->give_back(slot, nullptr);
      return fail(std::move(e));
    }
    if (tail && std::string_view(tail, static_cast<std::size_t>(end - tail)).find_first_not_of(" \t\r\n;") !=
                    std::string_view::npos)
      rest = tail;
    // Only a text that is one whole statement is kept: the rest of a longer one never runs.
    if (slot && (!s || rest != end)) {
      cache_->give_back(slot, nullptr);
      slot = nullptr;
    }
  }
  Statement st(db_, s);
  // Kept or not, a statement reports its disk failures to the connection's cache.
  st.home_ = cache_;
  st.slot_ = slot;
  return st;
}

namespace {
// A statement that binds this many bytes writes a row whose overflow pages alone would
// fill the page cache and stay there (the row is seldom read again).
constexpr std::size_t kLongRowBytes = std::size_t{4} << 20;
constexpr int kLongRowCachePages = 256;

std::size_t bound_bytes(const Params& params) {
  std::size_t n = 0;
  for (const auto& v : params) {
    if (auto s = std::get_if<std::string>(&v))
      n += s->size();
    else if (auto t = std::get_if<TextRef>(&v))
      n += t->text.size();
    else if (auto b = std::get_if<Blob>(&v))
      n += b->size();
  }
  return n;
}
}  // namespace

LongRowCache::LongRowCache(Connection& conn) : db_(conn.raw()) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA cache_size", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    saved_ = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  if (saved_) set(kLongRowCachePages);
}

LongRowCache::~LongRowCache() {
  if (!saved_) return;
  sqlite3_db_release_memory(db_);
  set(*saved_);
}

void LongRowCache::set(std::int64_t pages) {
  (void)sqlite3_exec(db_, fmt::format("PRAGMA cache_size = {}", pages).c_str(), nullptr, nullptr, nullptr);
}

Result<std::int64_t> Connection::execute(std::string_view sql, const Params& params) {
  std::optional<LongRowCache> small;
  if (bound_bytes(params) >= kLongRowBytes) small.emplace(*this);
  VR_TRY(stmt, prepare(sql));
  VR_CHECK(stmt.bind_borrowed(params));
  // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, so a statement of
  // another kind would report an earlier statement's rows; the total tells them apart.
  std::int64_t before = sqlite3_total_changes64(db_);
  VR_TRY(row, stmt.step());
  if (row) {
    stmt.reset();
    return fail(std::string(kExecuteReturnedResults));
  }
  return sqlite3_total_changes64(db_) == before ? 0 : changes();
}

Status Connection::overwrite_text(const char* table, const char* column, std::int64_t rowid, std::string_view text) {
  sqlite3_blob* b = nullptr;
  if (sqlite3_blob_open(db_, "main", table, column, rowid, 1, &b) != SQLITE_OK) {
    if (cache_) cache_->note_step_failure(db_);
    std::string e = last_error();
    sqlite3_blob_close(b);
    return fail(e);
  }
  int rc = SQLITE_OK;
  if (static_cast<std::size_t>(sqlite3_blob_bytes(b)) != text.size())
    rc = SQLITE_MISMATCH;
  else if (!text.empty())
    rc = sqlite3_blob_write(b, text.data(), static_cast<int>(text.size()), 0);
  std::string e = rc == SQLITE_OK         ? std::string()
                  : rc == SQLITE_MISMATCH ? std::string(sqlite3_errstr(rc))
                                          : last_error();
  if (rc != SQLITE_OK && rc != SQLITE_MISMATCH && cache_) cache_->note_step_failure(db_);
  if (sqlite3_blob_close(b) != SQLITE_OK && rc == SQLITE_OK) {
    if (cache_) cache_->note_step_failure(db_);
    return fail(last_error());
  }
  if (rc != SQLITE_OK) return fail(e);
  return {};
}

Status Connection::execute_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    const char* tail = nullptr;
    VR_TRY(st, prepare_first(std::string_view(p, static_cast<std::size_t>(end - p)), tail));
    p = tail;
    if (!st.raw()) continue;  // white space or a comment
    for (;;) {
      VR_TRY(row, st.step());
      if (!row) break;
    }
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::string Connection::last_error() const { return cache_ ? cache_->error_text(db_) : errmsg(db_); }
bool Connection::last_failure_busy() const {
  const int code = db_ ? sqlite3_extended_errcode(db_) & 0xff : SQLITE_OK;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}
bool Connection::transaction_open() const { return db_ && !sqlite3_get_autocommit(db_); }
std::uint64_t Connection::disk_failures() const { return cache_ ? cache_->disk_failures() : 0; }
std::string Connection::last_disk_failure() const { return cache_ ? cache_->last_disk_failure() : std::string(); }
void Connection::on_sync_failure(std::function<void(const std::string& text)> fn) {
  if (cache_) cache_->set_sync_listener(std::move(fn));
}
void Connection::refuse_writes(std::string text) {
  if (cache_ && db_) cache_->refuse_writes(db_, std::move(text));
}
bool Connection::refuses_writes() const { return cache_ && cache_->refusing(); }
void Connection::set_busy_timeout(std::chrono::milliseconds wait) {
  sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
}

Status use_durable_wal(Connection& conn) {
  // Turning a new file's log to WAL takes its exclusive lock, and SQLite answers busy at
  // once, without its busy wait, to an opener whose shared lock stands in the way: runs
  // started together on a new home meet it. Such an opener tries again within the wait.
  const auto until = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    auto mode = conn.query_one("PRAGMA journal_mode = WAL", {}, row_as<std::string>);
    if (mode) break;
    if (!conn.last_failure_busy() || std::chrono::steady_clock::now() >= until) return fail(mode.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return conn.execute_batch("PRAGMA synchronous = FULL");
}

}  // namespace varnel::store
