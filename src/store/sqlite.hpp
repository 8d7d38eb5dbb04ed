// Thin RAII layer over SQLite: a connection, prepared statements, typed column reads
// and the error texts callers hand to the front end unchanged. A Connection is used
// by one thread at a time (the DbState mutex or a short-lived local connection).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnel::store {

using Blob = std::vector<std::uint8_t>;
struct Null {
  bool operator==(const Null&) const = default;
};
// A text that execute and the query helpers bind without a copy (they run the statement
// before they return), for long texts the caller already holds; Statement::bind copies
// it. Never read back from a row.
struct TextRef {
  std::string_view text;
  bool operator==(const TextRef&) const = default;
};
// One bound parameter: null, integer, real, text or bytes.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob, TextRef>;
using Params = std::vector<Value>;

inline constexpr std::string_view kNoRows = "Query returned no rows";
inline constexpr std::string_view kExecuteReturnedResults = "Execute returned results - did you mean to call query?";

class Statement;

// What every write is answered once a sync of the store failed: the commits since the
// last good sync may be lost, and a later one would rest on them.
std::string sync_failed_text();

// A borrowed view of the current row of a statement.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : stmt_(s) {}
  int column_count() const;
  std::string column_name(int i) const;

  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  // The same checks without a copy; the view lasts until the cursor moves.
  Result<std::optional<std::string_view>> opt_text_view(int i) const;
  Result<std::int64_t> i64(int i) const;
  Result<std::optional<std::int64_t>> opt_i64(int i) const;
  Result<std::int32_t> i32(int i) const;
  Result<std::optional<std::int32_t>> opt_i32(int i) const;
  Result<bool> boolean(int i) const;
  Result<std::optional<bool>> opt_bool(int i) const;
  Result<double> f64(int i) const;  // REAL, or INTEGER converted
  Result<std::optional<double>> opt_f64(int i) const;
  Result<Blob> blob(int i) const;
  Value value(int i) const;  // whatever the storage class is

 private:
  Status check_index(int i) const;
  std::string type_error(int i) const;
  sqlite3_stmt* stmt_;
};

// Steps a statement one row per advance; resets it when finished or dropped.
class Cursor {
 public:
  explicit Cursor(Statement& s) : stmt_(&s) {}
  Cursor(Cursor&& o) noexcept : stmt_(o.stmt_), done_(o.done_) { o.stmt_ = nullptr; }
  Cursor(const Cursor&) = delete;
  ~Cursor();
  // A row, nullopt when finished, or the step's error (which also finishes it).
  Result<std::optional<Row>> next();

 private:
  Statement* stmt_;
  bool done_ = false;
};

class StatementCache;
struct StatementSlot;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), home_(std::move(o.home_)), slot_(o.slot_) {
    o.stmt_ = nullptr;
  }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  ~Statement();

  int param_count() const;
  int column_count() const;
  // Binding rules of the query helpers: count checked as the helpers describe.
  Status bind_none();
  Status bind_text(std::string_view v);
  Status bind_i64(std::int64_t v);
  Status bind(const Params& params);
  // The same for a run that ends before `params` do: texts and bytes are not copied.
  Status bind_borrowed(const Params& params);

  // Steps once: true for a row, false when done, error text on failure (statement reset).
  Result<bool> step();
  void reset();
  Row row() const { return Row(stmt_); }
  Cursor rows() { return Cursor(*this); }
  sqlite3_stmt* raw() const { return stmt_; }
  std::string last_error() const;

 private:
  friend class Connection;
  Status bind_value(int idx, const Value& v, bool borrow);
  Status bind_all(const Params& params, bool borrow);
  void release() noexcept;  // back to its connection's cache, or finalized
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> home_;  // set when it came from, or goes to, the cache
  StatementSlot* slot_ = nullptr;
};

// What a statement waits for another connection's lock, unless its caller says otherwise.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)), uncounted_(o.uncounted_) {
    o.db_ = nullptr;
  }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // Read-write, create, URI names, no SQLite mutex, 5000 ms busy timeout, extended
  // result codes, foreign keys on before anything else runs.
  static Result<Connection> open(const std::string& path);
  // Same settings, read-only, for inspecting files that are not ours.
  static Result<Connection> open_readonly(const std::string& path);

  // A statement for `sql`, prepared once per connection and kept for the next call of
  // the same text (reset, bindings cleared) once it is dropped.
  Result<Statement> prepare(std::string_view sql);
  // Runs one statement as a command; a statement that yields a row is refused.
  // Returns the number of changed rows.
  Result<std::int64_t> execute(std::string_view sql, const Params& params = {});
  // Runs every statement of the text in order, stopping at the first failure.
  Status execute_batch(std::string_view sql);
  // Writes `text` over the TEXT (or BLOB) value of one row's column, which must be
  // exactly as long, without building the row again; its type stays as it is.
  Status overwrite_text(const char* table, const char* column, std::int64_t rowid, std::string_view text);

  // Every row through `map`; a row the mapper refuses is skipped, a failing step ends
  // the listing with the rows read so far.
  template <class F>
  auto query_list(std::string_view sql, const Params& params, F map)
      -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>>;
  // Exactly the first row through `map`; no row is kNoRows.
  template <class F>
  auto query_one(std::string_view sql, const Params& params, F map) -> std::invoke_result_t<F, const Row&>;
  // Like query_one, but no row gives nullopt.
  template <class F>
  auto query_opt(std::string_view sql, const Params& params, F map)
      -> Result<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>>;

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::string last_error() const;
  // True when the last failure was another connection holding the file's lock.
  bool last_failure_busy() const;
  // How long a statement waits for another connection's lock before it fails.
  void set_busy_timeout(std::chrono::milliseconds wait);
  sqlite3* raw() const { return db_; }
  // True between a BEGIN and its end; false again once a failure rolled the transaction back.
  bool transaction_open() const;
  // Statements of this connection the disk refused (full, or an I/O error), counted so a
  // caller can tell a write that was never stored from one its own rules turned down
  // (bodies often go on past a failed statement); and the last one's text.
  std::uint64_t disk_failures() const;
  std::string last_disk_failure() const;
  // Called once, on the statement's thread, when SQLite could not sync a commit (of the
  // log, the file or its folder), with sync_failed_text(); from its next statement on
  // the connection only reads, and every write fails with that text.
  void on_sync_failure(std::function<void(const std::string& text)> fn);
  // The connection only reads from now on; a write fails with `text`. The first text stays.
  void refuse_writes(std::string text);
  bool refuses_writes() const;
  // False while a write whose rows count for no table group runs (usage_write).
  bool counts_writes() const { return uncounted_ == 0; }

 private:
  friend Status usage_write(Connection& conn, const std::function<Status()>& write);
  explicit Connection(sqlite3* db);
  static Result<Connection> open_with(const std::string& path, int flags);
  void close() noexcept;
  // The first statement of `sql`; `rest` is where the next one starts, or the end.
  Result<Statement> prepare_first(std::string_view sql, const char*& rest);
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  int uncounted_ = 0;
};

// A small page cache for one long-row write, while it lives: pages past it are written
// out to the log as the write goes (the commit still syncs it), and the cache is emptied
// of them afterwards; the connection's own size then comes back. Statements binding
// long texts through execute get one of their own.
class LongRowCache {
 public:
  explicit LongRowCache(Connection& conn);
  ~LongRowCache();
  LongRowCache(const LongRowCache&) = delete;
  LongRowCache& operator=(const LongRowCache&) = delete;

 private:
  void set(std::int64_t pages);
  sqlite3* db_;
  std::optional<std::int64_t> saved_;
};

// For the application's own stores: write-ahead logging with a full sync at each
// commit, so a commit costs one fsync and survives a power loss. Where the file system
// cannot take WAL, SQLite keeps its rollback journal and the store works as before.
Status use_durable_wal(Connection& conn);

template <class F>
auto Connection::query_list(std::string_view sql, const Params& params, F map)
    -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Row&>::value_type;
  VR_TRY(stmt, prepare(sql));
  VR_CHECK(stmt.bind_borrowed(params));
  std::vector<T> out;
  auto cur = stmt.rows();
  for (;;) {
    auto r = cur.next();
    if (!r || !*r) break;
    auto v = map(**r);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

template <class F>
auto Connection::query_one(std::string_view sql, const Params& params, F map) -> std::invoke_result_t<F, const Row&> {
  VR_TRY(stmt, prepare(sql));
  VR_CHECK(stmt.bind_borrowed(params));
  VR_TRY(has, stmt.step());
  if (!has) return fail(std::string(kNoRows));
  auto v = map(stmt.row());
  stmt.reset();
  return v;
}

template <class F>
auto Connection::query_opt(std::string_view sql, const Params& params, F map)
    -> Result<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Row&>::value_type;
  VR_TRY(stmt, prepare(sql));
  VR_CHECK(stmt.bind_borrowed(params));
  VR_TRY(has, stmt.step());
  if (!has) return std::optional<T>{};
  auto v = map(stmt.row());
  stmt.reset();
  if (!v) return fail(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

}  // namespace varnel::store
