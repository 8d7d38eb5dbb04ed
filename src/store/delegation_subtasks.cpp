/*
 * Lists, inserts and updates delegation_subtasks rows. The listing takes the state's lock itself,
 * while the two writes run on the connection they are given. A row starts as running with an empty
 * trail, and later updates find it by id and replace its status, result and failure reason.
 */
#include "store/delegation_subtasks.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

Result<std::vector<DelegationSubtaskRecord>> get_delegation_subtasks(const DbState& db, const std::string& task_id) {
  // The guard stays in scope until the query has returned its records, so the read runs under the
  // lock; a failed lock returns from here.
  VR_TRY(g, db.lock(kLockFailed));
  static const std::string sql = "SELECT " + column_list<DelegationSubtaskRecord>() +
                                 " FROM delegation_subtasks WHERE task_id = ?1 ORDER BY created_at ASC";
  return g->query_list(sql, {task_id}, row_as<DelegationSubtaskRecord>);
}

Status insert_delegation_subtask(Connection& conn, const std::string& id, const std::string& task_id,
                                 const std::optional<std::string>& tool_call_id, const std::string& from_agent,
                                 const std::string& owner_agent, const std::string& description,
                                 const std::string& required_artifacts_json) {
  // The database gives the times; the trail starts empty.
  const std::initializer_list<std::string_view> started = {"id",
                                                           "task_id",
                                                           "tool_call_id",
                                                           "from_agent",
                                                           "owner_agent",
                                                           "description",
                                                           "status",
                                                           "required_artifacts_json",
                                                           "action_trail_json"};
  // Built on the first call and kept, which holds because the column list is the same each time.
  // The same list drives row_values below, so the values line up with the placeholders.
  static const std::string sql = insert_sql<DelegationSubtaskRecord>("delegation_subtasks", started);
  // Members outside the list, such as result and created_at, keep their defaults here and are not
  // part of the INSERT.
  DelegationSubtaskRecord s;
  s.id = id, s.task_id = task_id, s.tool_call_id = tool_call_id, s.from_agent = from_agent;
  s.owner_agent = owner_agent, s.description = description, s.status = "running";
  s.required_artifacts_json = required_artifacts_json, s.action_trail_json = "[]";
  VR_CHECK(conn.execute(sql, row_values(s, started)));
  return {};
}

Status update_delegation_subtask(Connection& conn, const std::string& id, const std::string& status,
                                 const std::optional<std::string>& result,
                                 const std::optional<std::string>& failure_reason,
                                 const std::optional<std::string>& action_trail_json) {
  // An absent trail needs its own statement, since binding NULL for it would overwrite the stored
  // one.
  if (action_trail_json) {
    VR_CHECK(conn.execute(
        "UPDATE delegation_subtasks SET status = ?1, result = ?2, failure_reason = ?3, action_trail_json = ?4, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?5",
        {status, or_sql_null(result), or_sql_null(failure_reason), *action_trail_json, id}));
  } else {
    // Without the trail the id moves from ?5 to ?4, so the value list must change along with the
    // SQL.
    VR_CHECK(
        conn.execute("UPDATE delegation_subtasks SET status = ?1, result = ?2, failure_reason = ?3, "
                     "updated_at = CURRENT_TIMESTAMP WHERE id = ?4",
                     {status, or_sql_null(result), or_sql_null(failure_reason), id}));
  }
  return {};
}

}  // namespace varnel::store
