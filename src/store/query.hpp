// Typed single-statement reads over a statement the caller prepared and keeps: bind one
// fixed parameter form, then a row cursor or column 0 of the first row. The caller holds
// the connection (for chats.db, the DbState lock) for the whole call; the helpers never
// prepare or finalise, and leave the statement reset after every outcome past binding.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

// Booleans travel as INTEGER 0/1.
inline Value flag(bool b) { return Value(std::int64_t{b ? 1 : 0}); }

Result<Cursor> query_rows_by_string(Statement& stmt, const std::string& text);
Result<Cursor> query_rows_by_str(Statement& stmt, std::string_view text);
Result<Cursor> query_rows_by_params(Statement& stmt, const Params& params);

Result<std::optional<std::string>> query_row_opt_text_by_string(Statement& stmt, const std::string& text);
Result<std::optional<std::string>> query_row_opt_text_by_params(Statement& stmt, const Params& params);
Result<std::optional<std::int64_t>> query_row_opt_i64_by_str(Statement& stmt, std::string_view text);

// Takes the one-element list over; it is released once bound.
Result<std::string> query_row_text_by_id(Statement& stmt, std::array<std::string, 1> id);
Result<std::string> query_row_text_by_string(Statement& stmt, const std::string& text);
Result<std::string> query_row_text_no_params(Statement& stmt);
Result<std::string> query_row_text_by_str(Statement& stmt, std::string_view text);
Result<std::string> query_row_text_by_i64(Statement& stmt, std::int64_t value);
Result<std::string> query_row_text_by_params(Statement& stmt, const Params& params);

// True exactly when column 0 is the text "true".
Result<bool> query_relay_enabled(Statement& stmt);
Result<bool> query_row_bool_by_str(Statement& stmt, std::string_view text);
Result<bool> query_row_bool_by_params(Statement& stmt, const Params& params);

Result<std::int32_t> query_row_i32_no_params(Statement& stmt);
// Success means a row exists; no column is read.
Status query_row_exists_by_params(Statement& stmt, const Params& params);
Result<std::int64_t> query_row_i64_no_params(Statement& stmt);
Result<std::int64_t> query_row_i64_by_string(Statement& stmt, const std::string& text);
Result<std::int64_t> query_row_i64_by_str(Statement& stmt, std::string_view text);
Result<std::int64_t> query_row_i64_by_params(Statement& stmt, const Params& params);

// Connection forms used by the flow engine and the skill commands: prepare, then as above.
Result<std::optional<std::string>> query_row_opt_text_by_params(Connection& conn, std::string_view sql,
                                                                const Params& params);
Result<std::int64_t> query_row_i64_by_params(Connection& conn, std::string_view sql, const Params& params);
// Prepares, binds ?1, ?2, ... in order and runs the statement; the number of changed rows.
Result<std::int64_t> db_execute_params(Connection& conn, std::string_view sql, const Params& params);

}  // namespace varnel::store
