#include "store/agents.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

void to_json(ojson& j, const AgentRecord& a) {
  j = ojson::object();
  j["id"] = or_null(a.id);
  j["name"] = a.name;
  j["role_description"] = a.role_description;
  j["preferred_key_id"] = or_null(a.preferred_key_id);
  j["tools_allow"] = or_null(a.tools_allow);
  j["tools_deny"] = or_null(a.tools_deny);
  j["workspace_dir"] = or_null(a.workspace_dir);
  j["max_turns"] = a.max_turns;
  j["soul"] = or_null(a.soul);
}

Result<AgentRecord> agent_from_row(const Row& r) {
  AgentRecord a;
  VR_TRY(id, r.i64(0));
  a.id = id;
  VR_TRY(name, r.text(1));
  a.name = std::move(name);
  VR_TRY(role, r.text(2));
  a.role_description = std::move(role);
  VR_TRY(key, r.opt_i64(3));
  a.preferred_key_id = key;
  VR_TRY(allow, r.opt_text(4));
  a.tools_allow = std::move(allow);
  VR_TRY(deny, r.opt_text(5));
  a.tools_deny = std::move(deny);
  VR_TRY(ws, r.opt_text(6));
  a.workspace_dir = std::move(ws);
  auto turns = r.i32(7);
  a.max_turns = turns ? *turns : 50;
  VR_TRY(soul, r.opt_text(8));
  a.soul = std::move(soul);
  return a;
}

namespace {
constexpr std::string_view kAgentColumns =
    "SELECT id, name, role_description, preferred_key_id, tools_allow, tools_deny, workspace_dir, max_turns, soul "
    "FROM agents";
}  // namespace

Result<std::vector<AgentRecord>> get_agents(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  return list_agents(g.conn());
}

Result<std::vector<AgentRecord>> list_agents(Connection& conn) { return conn.query_list(kAgentColumns, {}, agent_from_row); }

Result<AgentRecord> get_agent_by_name(Connection& conn, const std::string& name) {
  return conn.query_one(std::string(kAgentColumns) + " WHERE LOWER(name) = LOWER(?1)", {name}, agent_from_row);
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
