/*
 * Reads and writes agent rows with SQL generated mostly from AgentRecord's field list. Functions
 * taking DbState lock it and run one statement while the guard lives; those taking a Connection
 * rely on the caller's lock. For writes, one list of column names yields both the SQL and the
 * bound values, which keeps the two in the same order.
 */
#include "store/agents.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

namespace {
// The columns come from the same record that row_as reads, so a new field reaches both together.
std::string agent_select() { return "SELECT " + column_list<AgentRecord>() + " FROM agents"; }

// What a user sets of an agent; the rest keeps the table's defaults.
const std::initializer_list<std::string_view> kAgentEdit = {"name", "role_description", "preferred_key_id"};

// Fields not passed keep the record's defaults and reach the table only if the caller's column
// list names them.
AgentRecord agent_of(const std::string& name, const std::string& role_description,
                     std::optional<std::int64_t> preferred_key_id = std::nullopt) {
  AgentRecord a;
  a.name = name, a.role_description = role_description, a.preferred_key_id = preferred_key_id;
  return a;
}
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
                        row_as<std::pair<std::string, std::string>>);
}

Status insert_specialist(Connection& conn, const std::string& name, const std::string& role_description) {
  // Naming max_turns writes the record's default of 50 instead of leaving the column to the
  // table's default.
  const std::initializer_list<std::string_view> specialist = {"name", "role_description", "max_turns"};
  static const std::string sql = insert_sql<AgentRecord>("agents", specialist);
  VR_CHECK(conn.execute(sql, row_values(agent_of(name, role_description), specialist)));
  return {};
}

Result<std::int64_t> add_agent(const DbState& db, const std::string& name, const std::string& role_description,
                               std::optional<std::int64_t> preferred_key_id) {
  static const std::string sql = insert_sql<AgentRecord>("agents", kAgentEdit);
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute(sql, row_values(agent_of(name, role_description, preferred_key_id), kAgentEdit)));
  // Read while the guard is still held; after release, another insert on this connection could
  // change the value.
  return g->last_insert_rowid();
}

Status update_agent(const DbState& db, std::int64_t id, const std::string& name, const std::string& role_description,
                    std::optional<std::int64_t> preferred_key_id) {
  static const std::string sql = update_sql<AgentRecord>("agents", kAgentEdit, "id");
  auto values = row_values(agent_of(name, role_description, preferred_key_id), kAgentEdit);
  // The id must come last: it binds to the WHERE clause, after the three edited columns. All three
  // are rewritten, so callers must pass unchanged values too.
  values.emplace_back(id);
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute(sql, values));
  return {};
}

Status delete_agent(const DbState& db, std::int64_t id) {
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute("DELETE FROM agents WHERE id = ?1", {id}));
  return {};
}

}  // namespace varnel::store
