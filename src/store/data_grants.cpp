/*
 * Carries a data grant through its states: inserted as pending, approved with a token and expiry,
 * looked up by dataset, and expired by token. The status column links these steps, as the lookup
 * takes only 'approved' rows, so expiring a token removes its grants from later lookups.
 */
#include "store/data_grants.hpp"

#include "store/db_state.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

Result<std::vector<DataGrant>> get_tm_grants(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  static const std::string sql = "SELECT " + column_list<DataGrant>() + " FROM tm_data_grants ORDER BY created_at DESC";
  return g->query_list(sql, {}, row_as<DataGrant>);
}

Status insert_pending_grant(Connection& conn, const std::string& grant_id, const std::string& device_id,
                            const std::string& scope, const std::string& reason, const std::string& tm_host) {
  const std::initializer_list<std::string_view> asked = {"grant_id", "device_id", "scope",
                                                         "reason",   "status",    "tm_host"};
  // The token and expiry are not in `asked`, so the empty strings `d` holds for them are not
  // written. One list gives both columns and values, which keeps them aligned.
  static const std::string sql = insert_sql<DataGrant>("tm_data_grants", asked);
  DataGrant d;
  d.grant_id = grant_id, d.device_id = device_id, d.scope = scope, d.reason = reason, d.status = "pending";
  d.tm_host = tm_host;
  VR_CHECK(conn.execute(sql, row_values(d, asked)));
  return {};
}

Result<std::string> grant_host(Connection& conn, const std::string& grant_id) {
  return conn.query_one("SELECT tm_host FROM tm_data_grants WHERE grant_id = ?1", {grant_id}, row_as<std::string>);
}

Status approve_grant(Connection& conn, const std::string& grant_id, const std::string& access_token,
                     const std::string& expires_at) {
  const std::initializer_list<std::string_view> approval = {"status", "access_token", "expires_at"};
  static const std::string sql = update_sql<DataGrant>("tm_data_grants", approval, "grant_id");
  DataGrant d;
  d.status = "approved", d.access_token = access_token, d.expires_at = expires_at;
  auto values = row_values(d, approval);
  // The three set values come first and the key follows as the fourth; this must match the
  // parameter order in the update_sql text.
  values.emplace_back(grant_id);
  VR_CHECK(conn.execute(sql, values));
  return {};
}

Status set_grant_status(Connection& conn, const std::string& grant_id, const std::string& status) {
  // The status text is stored as given, and a grant_id that matches no row still returns success.
  VR_CHECK(conn.execute("UPDATE tm_data_grants SET status = ?1 WHERE grant_id = ?2", {status, grant_id}));
  return {};
}

std::optional<ApprovedGrant> approved_grant_for(Connection& conn, const std::string& dataset) {
  // A dataset name is matched as text: its "%" and "_" would otherwise select any grant.
  std::string escaped;
  // Puts a backslash before each LIKE special character, so "a_b%" becomes "a\_b\%". The backslash
  // itself is included because it would otherwise escape whatever follows it.
  for (char c : dataset) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  auto row = conn.query_opt(
      "SELECT access_token, tm_host FROM tm_data_grants WHERE status = 'approved' AND "
      "(scope LIKE '%' || ?1 || '%' ESCAPE '\\' OR scope = '*') ORDER BY created_at DESC LIMIT 1",
      {escaped}, row_as<ApprovedGrant>);
  if (!row) return std::nullopt;
  return std::move(*row);
}

// Matches on the token because that is what approved_grant_for hands out; its result carries no
// grant_id.
void expire_grants_with_token(Connection& conn, const std::string& access_token) {
  (void)conn.execute("UPDATE tm_data_grants SET status = 'expired' WHERE access_token = ?1", {access_token});
}

}  // namespace varnel::store
