/*
 * Reads and updates decision_points rows on the caller's connection; both reads select the columns
 * of the record's own field list, which row_as then maps back.
 */
#include "store/decision_points.hpp"

#include "store/record_json.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

Result<std::vector<DecisionPointRecord>> list_decision_points(Connection& conn, const std::string& task_id) {
  static const std::string sql = "SELECT " + column_list<DecisionPointRecord>() +
                                 " FROM decision_points WHERE task_id = ?1 ORDER BY created_at ASC";
  return conn.query_list(sql, {task_id}, row_as<DecisionPointRecord>);
}

Status decide_decision_point(Connection& conn, const std::string& id, const std::string& option,
                             const std::string& chosen_by, const std::optional<std::string>& rationale) {
  // The row is matched by id alone, so deciding a point again replaces its earlier option, chooser
  // and rationale.
  VR_CHECK(
      conn.execute("UPDATE decision_points\nSET chosen_option = ?1, chosen_by = ?2, rationale = ?3, status = "
                   "'decided'\nWHERE id = ?4",
                   {option, chosen_by, or_sql_null(rationale), id}));
  return {};
}

Result<std::optional<DecisionPointRecord>> find_decision_point(Connection& conn, const std::string& id) {
  // Prepared only for its error: a failure of query_opt below falls through to an empty optional,
  // so without this step a bad statement would look like a missing point.
  VR_TRY(stmt, conn.prepare(kDecisionPointById));
  (void)stmt;
  auto r = conn.query_opt(kDecisionPointById, {id}, row_as<DecisionPointRecord>);
  if (r) return std::move(*r);
  return std::optional<DecisionPointRecord>{};
}

}  // namespace varnel::store
