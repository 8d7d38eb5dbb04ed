#include "store/data_grants.hpp"

#include "store/db_state.hpp"

namespace varnel::store {

Result<std::vector<DataGrant>> get_tm_grants(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  static const std::string sql = "SELECT " + column_list<DataGrant>() + " FROM tm_data_grants ORDER BY created_at DESC";
  return g->query_list(sql, {}, row_as<DataGrant>);
}

}  // namespace varnel::store
