/*
 * Runs prepared statements and turns their results into typed values. Each helper binds its
 * parameters, then either returns a row cursor or lets first_row step once, read column 0 and
 * reset the statement for its next use. A binding failure returns before any step. The forms
 * taking a Connection prepare a statement of their own and pass it to the same helpers.
 */
#include "store/query.hpp"

#include "store/record_row.hpp"

namespace varnel::store {
namespace {

// Steps once and reads column 0 of the row through `read`; the statement ends reset.
template <class F>
auto first_row(Statement& stmt, F read) -> decltype(read(stmt.row())) {
  auto has = stmt.step();  // a failing step resets the statement itself
  if (!has) return fail(std::move(has.error()));
  // No row is an error, kNoRows, even for the optional reads; callers tell it from a NULL column
  // by that.
  if (!*has) {
    stmt.reset();
    return fail(std::string(kNoRows));
  }
  // The value is read before the reset, because resetting ends the row. The reset follows even
  // when the read fails. Later rows are never looked at: ids 7 and 9 give 7.
  auto v = read(stmt.row());
  stmt.reset();
  return v;
}

// The plain text reader refuses NULL, while the optional one returns an empty optional for it.
// Choosing between them decides whether a NULL column is an error.
constexpr auto kReadText = row_as<std::string>;
constexpr auto kReadOptText = row_as<std::optional<std::string>>;
constexpr auto kReadI64 = row_as<std::int64_t>;
constexpr auto kReadOptI64 = row_as<std::optional<std::int64_t>>;
constexpr auto kReadBool = row_as<bool>;

}  // namespace

// ---- cursors --------------------------------------------------------------------

Result<Cursor> query_rows_by_string(Statement& stmt, const std::string& text) { return query_rows_by_str(stmt, text); }

// The cursor walks the caller's statement, so that statement must outlive it and not be bound
// again meanwhile.
Result<Cursor> query_rows_by_str(Statement& stmt, std::string_view text) {
  VR_CHECK(stmt.bind_text(text));
  return stmt.rows();
}

Result<Cursor> query_rows_by_params(Statement& stmt, const Params& params) {
  VR_CHECK(stmt.bind(params));
  return stmt.rows();
}

// ---- optional reads ---------------------------------------------------------------

Result<std::optional<std::string>> query_row_opt_text_by_string(Statement& stmt, const std::string& text) {
  VR_CHECK(stmt.bind_text(text));
  return first_row(stmt, kReadOptText);
}

// Three outcomes: a text, an empty optional when the row holds NULL, and an error when there is no
// row.
Result<std::optional<std::string>> query_row_opt_text_by_params(Statement& stmt, const Params& params) {
  VR_CHECK(stmt.bind(params));
  return first_row(stmt, kReadOptText);
}

Result<std::optional<std::int64_t>> query_row_opt_i64_by_str(Statement& stmt, std::string_view text) {
  VR_CHECK(stmt.bind_text(text));
  return first_row(stmt, kReadOptI64);
}

// ---- text reads -------------------------------------------------------------------

Result<std::string> query_row_text_by_id(Statement& stmt, std::array<std::string, 1> id) {
  {
    // The block ends before first_row steps, so the string is already gone when the statement
    // runs. This relies on bind_text not needing the caller's memory after it returns.
    auto held = std::move(id);
    VR_CHECK(stmt.bind_text(held[0]));
  }
  return first_row(stmt, kReadText);
}

Result<std::string> query_row_text_by_string(Statement& stmt, const std::string& text) {
  return query_row_text_by_str(stmt, text);
}

Result<std::string> query_row_text_no_params(Statement& stmt) {
  VR_CHECK(stmt.bind_none());
  return first_row(stmt, kReadText);
}

Result<std::string> query_row_text_by_str(Statement& stmt, std::string_view text) {
  VR_CHECK(stmt.bind_text(text));
  return first_row(stmt, kReadText);
}

Result<std::string> query_row_text_by_i64(Statement& stmt, std::int64_t value) {
  VR_CHECK(stmt.bind_i64(value));
  return first_row(stmt, kReadText);
}

Result<std::string> query_row_text_by_params(Statement& stmt, const Params& params) {
  VR_CHECK(stmt.bind(params));
  return first_row(stmt, kReadText);
}

// ---- booleans ---------------------------------------------------------------------

Result<bool> query_relay_enabled(Statement& stmt) {
  VR_CHECK(stmt.bind_none());
  return first_row(stmt, [](const Row& r) -> Result<bool> {
    VR_TRY(v, kReadText(r));
    // The comparison is exact, so "TRUE" and "1" give false. A NULL column or a missing row is an
    // error, not false.
    return v == "true";
  });
}

Result<bool> query_row_bool_by_str(Statement& stmt, std::string_view text) {
  VR_CHECK(stmt.bind_text(text));
  return first_row(stmt, kReadBool);
}

Result<bool> query_row_bool_by_params(Statement& stmt, const Params& params) {
  VR_CHECK(stmt.bind(params));
  return first_row(stmt, kReadBool);
}

// ---- integers ---------------------------------------------------------------------

Result<std::int32_t> query_row_i32_no_params(Statement& stmt) {
  VR_CHECK(stmt.bind_none());
  return first_row(stmt, row_as<std::int32_t>);
}

// A missing row comes back as the kNoRows error, so a caller must tell it apart from a real
// failure. A row whose first column is NULL still counts as existing.
Status query_row_exists_by_params(Statement& stmt, const Params& params) {
  VR_CHECK(stmt.bind(params));
  return first_row(stmt, [](const Row&) -> Status { return {}; });
}

Result<std::int64_t> query_row_i64_no_params(Statement& stmt) {
  VR_CHECK(stmt.bind_none());
  return first_row(stmt, kReadI64);
}

Result<std::int64_t> query_row_i64_by_string(Statement& stmt, const std::string& text) {
  return query_row_i64_by_str(stmt, text);
}

Result<std::int64_t> query_row_i64_by_str(Statement& stmt, std::string_view text) {
  VR_CHECK(stmt.bind_text(text));
  return first_row(stmt, kReadI64);
}

Result<std::int64_t> query_row_i64_by_params(Statement& stmt, const Params& params) {
  VR_CHECK(stmt.bind(params));
  return first_row(stmt, kReadI64);
}

// ---- connection forms -------------------------------------------------------------

Result<std::optional<std::string>> query_row_opt_text_by_params(Connection& conn, std::string_view sql,
                                                                const Params& params) {
  // The statement lives only for this call; the result is an owned string, so it stays valid
  // afterwards.
  VR_TRY(stmt, conn.prepare(sql));
  return query_row_opt_text_by_params(stmt, params);
}

Result<std::int64_t> query_row_i64_by_params(Connection& conn, std::string_view sql, const Params& params) {
  VR_TRY(stmt, conn.prepare(sql));
  return query_row_i64_by_params(stmt, params);
}

// Goes straight to execute and not through first_row, so changing no row gives 0 and not kNoRows.
Result<std::int64_t> db_execute_params(Connection& conn, std::string_view sql, const Params& params) {
  return conn.execute(sql, params);
}

}  // namespace varnel::store
