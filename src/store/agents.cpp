#include "store/agents.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

namespace {
std::string agent_select() { return "SELECT " + column_list<AgentRecord>() + " FROM agents"; }
}  // namespace

Result<std::vector<AgentRecord>> get_agents(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  return list_agents(g.conn());
}

Result<std::vector<AgentRecord>> list_agents(Connection& conn) {
  return conn.query_list(agent_select(), {}, row_as<AgentRecord>);
}

Result<AgentRecord> get_agent_by_name(Connection& conn, const std::string& name) {
  return conn.query_one(agent_select() + " WHERE LOWER(name) = LOWER(?1)", {name}, row_as<AgentRecord>);
}

Result<std::optional<std::pair<std::string, std::string>>> find_agent_persona(Connection& conn, std::int64_t id) {
  return conn.query_opt("SELECT name, role_description FROM agents WHERE id = ?1", {id},
                        [](const Row& r) -> Result<std::pair<std::string, std::string>> {
                          VR_TRY(n, r.text(0));
                          VR_TRY(d, r.text(1));
                          return std::pair{n, d};
                        });
}

Status insert_specialist(Connection& conn, const std::string& name, const std::string& role_description) {
  VR_CHECK(conn.execute("INSERT INTO agents (name, role_description, max_turns) VALUES (?1, ?2, 50)",
                        {name, role_description}));
  return {};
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
