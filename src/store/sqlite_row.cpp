// A row of a statement under way: its columns read by index, with the type each must have.
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {
namespace {

// Supplies the type word in the text of type_error. SQLITE_NULL has no case of its own and lands
// in the default.
const char* storage_class_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// sqlite3_column_name can return a null pointer, for instance when memory runs out, and a
// std::string must not be built from one.
std::string Row::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

// Valid indexes run from 0 to column_count() - 1, so with three columns both -1 and 3 fail. The
// getters call this before touching the column, because SQLite leaves reads of an out-of-range
// index undefined.
Status Row::check_index(int i) const {
  if (i < 0 || i >= column_count()) return fail(fmt::format("Invalid column index: {}", i));
  return {};
}

std::string Row::type_error(int i) const {
  return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(sqlite3_column_type(stmt_, i)),
                     i, column_name(i));
}

// The view points into memory owned by SQLite and goes stale once the statement is stepped, reset
// or finalized. opt_text makes the copy for callers that keep the text longer.
Result<std::optional<std::string_view>> Row::opt_text_view(int i) const {
  VR_CHECK(check_index(i));
  int t = sqlite3_column_type(stmt_, i);
  if (t == SQLITE_NULL) return std::optional<std::string_view>{};
  // Without this test SQLite would convert quietly, and a stored integer 5 would come back as the
  // text "5".
  if (t != SQLITE_TEXT) return fail(type_error(i));
  // The text is fetched before its byte count, the order SQLite documents for the two calls.
  // Taking the length from SQLite also keeps text with a zero byte inside whole.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  // SQLite stores text without checking its encoding, so malformed UTF-8 is caught here.
  if (auto bad = utf8::invalid_description(s))
    return fail(fmt::format("Conversion error from type Text at index: {}, {}", i, *bad));
  return std::optional<std::string_view>(s);
}

Result<std::optional<std::string>> Row::opt_text(int i) const {
  VR_TRY(v, opt_text_view(i));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(*v));
}

Result<std::string> Row::text(int i) const {
  VR_CHECK(check_index(i));
  // NULL is refused first, so the optional that opt_text returns on success holds a value and can
  // be dereferenced.
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return fail(type_error(i));
  VR_TRY(v, opt_text(i));
  return std::move(*v);
}

Result<std::optional<std::int64_t>> Row::opt_i64(int i) const {
  VR_CHECK(check_index(i));
  int t = sqlite3_column_type(stmt_, i);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  // A REAL column fails even when its value is whole, such as 3.0.
  if (t != SQLITE_INTEGER) return fail(type_error(i));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::int64_t> Row::i64(int i) const {
  VR_CHECK(check_index(i));
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return fail(type_error(i));
  VR_TRY(v, opt_i64(i));
  return *v;
}

Result<std::optional<std::int32_t>> Row::opt_i32(int i) const {
  VR_TRY(v, opt_i64(i));
  if (!v) return std::optional<std::int32_t>{};
  // The range is tested before the cast, so 2147483648 is reported as an error and not wrapped to
  // a negative number.
  if (*v < INT32_MIN || *v > INT32_MAX) return fail(fmt::format("Integer {} out of range at index {}", *v, i));
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*v));
}

Result<std::int32_t> Row::i32(int i) const {
  VR_TRY(v, i64(i));
  if (v < INT32_MIN || v > INT32_MAX) return fail(fmt::format("Integer {} out of range at index {}", v, i));
  return static_cast<std::int32_t>(v);
}

Result<bool> Row::boolean(int i) const {
  VR_TRY(v, i64(i));
  // SQLite has no boolean storage class; 0 is false and every other integer, 2 or -1 included, is
  // true.
  return v != 0;
}

Result<std::optional<bool>> Row::opt_bool(int i) const {
  VR_TRY(v, opt_i64(i));
  if (!v) return std::optional<bool>{};
  return std::optional<bool>(*v != 0);
}

Result<std::optional<double>> Row::opt_f64(int i) const {
  VR_CHECK(check_index(i));
  int t = sqlite3_column_type(stmt_, i);
  if (t == SQLITE_NULL) return std::optional<double>{};
  if (t == SQLITE_FLOAT) return std::optional<double>(sqlite3_column_double(stmt_, i));
  // An integer is accepted as a number too, though beyond 2^53 the double may be rounded.
  if (t == SQLITE_INTEGER) return std::optional<double>(static_cast<double>(sqlite3_column_int64(stmt_, i)));
  return fail(type_error(i));
}

Result<double> Row::f64(int i) const {
  VR_CHECK(check_index(i));
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return fail(type_error(i));
  VR_TRY(v, opt_f64(i));
  return *v;
}

Result<Blob> Row::blob(int i) const {
  VR_CHECK(check_index(i));
  if (sqlite3_column_type(stmt_, i) != SQLITE_BLOB) return fail(type_error(i));
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  // For a zero-length blob SQLite gives a null pointer and a count of 0, which makes an empty
  // range and so an empty Blob.
  return Blob(p, p + sqlite3_column_bytes(stmt_, i));
}

// Follows the stored type, so there is no type error to report, and text is not checked for valid
// UTF-8. No index check is made either: the caller passes one that is in range.
Value Row::value(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      return Blob(p, p + sqlite3_column_bytes(stmt_, i));
    }
    default:
      return Null{};
  }
}

}  // namespace varnel::store
