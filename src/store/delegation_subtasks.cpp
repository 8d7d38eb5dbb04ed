#include "store/delegation_subtasks.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

void to_json(ojson& j, const DelegationSubtaskRecord& r) {
  j = ojson::object();
  j["id"] = r.id;
  j["task_id"] = r.task_id;
  j["tool_call_id"] = or_null(r.tool_call_id);
  j["from_agent"] = r.from_agent;
  j["owner_agent"] = r.owner_agent;
  j["description"] = r.description;
  j["status"] = r.status;
  j["required_artifacts_json"] = r.required_artifacts_json;
  j["action_trail_json"] = r.action_trail_json;
  j["result"] = or_null(r.result);
  j["failure_reason"] = or_null(r.failure_reason);
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
}

namespace {
Result<DelegationSubtaskRecord> subtask_from_row(const Row& r) {
  DelegationSubtaskRecord s;
  std::string* texts[] = {&s.id, &s.task_id};
  for (int i = 0; i < 2; ++i) {
    VR_TRY(v, r.text(i));
    *texts[i] = std::move(v);
  }
  VR_TRY(tool_call_id, r.opt_text(2));
  s.tool_call_id = std::move(tool_call_id);
  std::string* middle[] = {&s.from_agent, &s.owner_agent, &s.description, &s.status, &s.required_artifacts_json,
                           &s.action_trail_json};
  for (int i = 0; i < 6; ++i) {
    VR_TRY(v, r.text(3 + i));
    *middle[i] = std::move(v);
  }
  VR_TRY(result, r.opt_text(9));
  VR_TRY(failure, r.opt_text(10));
  VR_TRY(created_at, r.text(11));
  VR_TRY(updated_at, r.text(12));
  s.result = std::move(result);
  s.failure_reason = std::move(failure);
  s.created_at = std::move(created_at);
  s.updated_at = std::move(updated_at);
  return s;
}
}  // namespace

Result<std::vector<DelegationSubtaskRecord>> get_delegation_subtasks(const DbState& db, const std::string& task_id) {
  VR_TRY(g, db.lock(kLockFailed));
  return g->query_list(
      "SELECT id, task_id, tool_call_id, from_agent, owner_agent, description, status, required_artifacts_json, "
      "action_trail_json, result, failure_reason, created_at, updated_at FROM delegation_subtasks "
      "WHERE task_id = ?1 ORDER BY created_at ASC",
      {task_id}, subtask_from_row);
}

Status insert_delegation_subtask(Connection& conn, const std::string& id, const std::string& task_id,
                                 const std::optional<std::string>& tool_call_id, const std::string& from_agent,
                                 const std::string& owner_agent, const std::string& description,
                                 const std::string& required_artifacts_json) {
  VR_CHECK(conn.execute(
      "INSERT INTO delegation_subtasks (id, task_id, tool_call_id, from_agent, owner_agent, description, status, "
      "required_artifacts_json, action_trail_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, '[]')",
      {id, task_id, or_sql_null(tool_call_id), from_agent, owner_agent, description, required_artifacts_json}));
  return {};
}

Status update_delegation_subtask(Connection& conn, const std::string& id, const std::string& status,
                                 const std::optional<std::string>& result,
                                 const std::optional<std::string>& failure_reason,
                                 const std::optional<std::string>& action_trail_json) {
  if (action_trail_json) {
    VR_CHECK(conn.execute(
        "UPDATE delegation_subtasks SET status = ?1, result = ?2, failure_reason = ?3, action_trail_json = ?4, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?5",
        {status, or_sql_null(result), or_sql_null(failure_reason), *action_trail_json, id}));
  } else {
    VR_CHECK(conn.execute(
        "UPDATE delegation_subtasks SET status = ?1, result = ?2, failure_reason = ?3, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?4",
        {status, or_sql_null(result), or_sql_null(failure_reason), id}));
  }
  return {};
}

}  // namespace varnel::store
