#include "store/decision_points.hpp"

#include "store/sqlite.hpp"

namespace varnel::store {

Result<std::vector<DecisionPointRecord>> list_decision_points(Connection& conn, const std::string& task_id) {
  static const std::string sql =
      "SELECT " + column_list<DecisionPointRecord>() + " FROM decision_points WHERE task_id = ?1 ORDER BY created_at ASC";
  return conn.query_list(sql, {task_id}, row_as<DecisionPointRecord>);
}

}  // namespace varnel::store
