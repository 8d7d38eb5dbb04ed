/*
 * Reads and writes single values of the vr_config table over a connection the caller supplies. The
 * routines come in pairs: one reports errors, the other swallows them and gives an empty text or
 * nothing.
 */
#include "store/vr_config.hpp"

#include "store/query.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

void create_vr_config_table(Connection& conn) {
  // Looked up first: a CREATE text, even one that finds the table there, lets every kept
  // statement of the connection go, and a model call asks for the login token each time.
  auto there = conn.query_opt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vr_config'", {},
                              [](const Row&) -> Result<int> { return 1; });
  // A failed lookup falls through to the CREATE, which does no harm if the table exists.
  if (there && *there) return;
  (void)conn.execute(kCreateVrConfig);
}

Status ensure_vr_config_table(Connection& conn) {
  VR_CHECK(conn.execute(kCreateVrConfig));
  return {};
}

std::string get_vr_config_value(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM vr_config WHERE key = ?1");
  if (!stmt) return {};
  auto v = query_row_text_by_str(*stmt, key);
  return v ? std::move(*v) : std::string();
}

std::string get_vr_config_value_made(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM vr_config WHERE key = ?1");
  // SQLite resolves table names while preparing, so a missing table shows up here and not when the
  // row is read. The table is made and the prepare tried once more; a second failure gives the
  // empty text.
  if (!stmt) {
    create_vr_config_table(conn);
    stmt = conn.prepare("SELECT value FROM vr_config WHERE key = ?1");
    if (!stmt) return {};
  }
  auto v = query_row_text_by_str(*stmt, key);
  // A missing key and a stored empty text look the same to the caller; query_vr_config_value tells
  // them apart.
  return v ? std::move(*v) : std::string();
}

Result<std::string> query_vr_config_value(Connection& conn, std::string key) {
  VR_TRY(stmt, conn.prepare("SELECT value FROM vr_config WHERE key = ?1"));
  return query_row_text_by_params(stmt, {std::move(key)});
}

Status put_vr_config_value(Connection& conn, std::string_view key, std::string_view value) {
  VR_CHECK(conn.execute("INSERT OR REPLACE INTO vr_config (key, value) VALUES (?1, ?2)",
                        {std::string(key), std::string(value)}));
  return {};
}

void set_vr_config_value(Connection& conn, std::string_view key, std::string_view value) {
  (void)conn.execute("INSERT OR REPLACE INTO vr_config (key, value) VALUES (?1, ?2)",
                     {std::string(key), std::string(value)});
}

}  // namespace varnel::store
