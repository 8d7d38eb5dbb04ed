/*
 * Stores and looks up one tm_config row at a time, with keys and values passed as bound parameters
 * rather than spliced into the SQL text.
 */
#include "store/tm_config.hpp"

#include "store/query.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

Result<std::int64_t> set_tm_config_value(Connection& conn, std::string_view key, std::string_view value) {
  return conn.execute("INSERT OR REPLACE INTO tm_config (key, value) VALUES (?1, ?2)",
                      {std::string(key), std::string(value)});
}

std::string read_tm_config_value(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM tm_config WHERE key = ?1");
  if (!stmt) return {};
  auto v = query_row_text_by_str(*stmt, key);
  // A stored empty string and a missing row look the same to the caller.
  return v ? std::move(*v) : std::string();
}

}  // namespace varnel::store
