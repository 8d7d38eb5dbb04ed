#include "store/data_grants.hpp"

#include "store/db_state.hpp"

namespace varnel::store {

namespace {
Result<DataGrant> grant_from_row(const Row& r) {
  DataGrant g;
  VR_TRY(id, r.i64(0));
  g.id = id;
  std::string* texts[] = {&g.grant_id,     &g.device_id,  &g.scope,   &g.reason,    &g.status,
                          &g.access_token, &g.expires_at, &g.tm_host, &g.created_at};
  for (int i = 0; i < 9; ++i) {
    auto v = r.text(i + 1);
    if (v) *texts[i] = std::move(*v);
  }
  return g;
}
}  // namespace

void to_json(ojson& j, const DataGrant& g) {
  j = ojson::object();
  j["id"] = g.id;
  j["grant_id"] = g.grant_id;
  j["device_id"] = g.device_id;
  j["scope"] = g.scope;
  j["reason"] = g.reason;
  j["status"] = g.status;
  j["access_token"] = g.access_token;
  j["expires_at"] = g.expires_at;
  j["tm_host"] = g.tm_host;
  j["created_at"] = g.created_at;
}

Result<std::vector<DataGrant>> get_tm_grants(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  return g->query_list(
      "SELECT id, grant_id, device_id, scope, reason, status, access_token, expires_at, tm_host, created_at "
      "FROM tm_data_grants ORDER BY created_at DESC",
      {}, grant_from_row);
}

}  // namespace varnel::store
