#include "store/agents.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

Result<std::vector<AgentRecord>> get_agents(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  return g->query_list("SELECT " + column_list<AgentRecord>() + " FROM agents", {}, row_as<AgentRecord>);
}

Result<std::int64_t> add_agent(const DbState& db, const std::string& name, const std::string& role_description,
                               std::optional<std::int64_t> preferred_key_id) {
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute("INSERT INTO agents (name, role_description, preferred_key_id) VALUES (?1, ?2, ?3)",
                      {name, role_description, or_sql_null(preferred_key_id)}));
  return g->last_insert_rowid();
}

Status update_agent(const DbState& db, std::int64_t id, const std::string& name, const std::string& role_description,
                    std::optional<std::int64_t> preferred_key_id) {
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute("UPDATE agents SET name = ?1, role_description = ?2, preferred_key_id = ?3 WHERE id = ?4",
                      {name, role_description, or_sql_null(preferred_key_id), id}));
  return {};
}

Status delete_agent(const DbState& db, std::int64_t id) {
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute("DELETE FROM agents WHERE id = ?1", {id}));
  return {};
}

}  // namespace varnel::store
