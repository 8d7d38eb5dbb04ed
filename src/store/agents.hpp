// Agents: the named personas a mission can put to work (table `agents`). Plain store
// methods over DbState; each locks for its one statement ("Failed to lock db").
// `agent_from_row` is the row mapping shared with the by-name lookup of other readers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;
class DbState;
class Row;

struct AgentRecord {
  std::optional<std::int64_t> id;
  std::string name;
  std::string role_description;
  std::optional<std::int64_t> preferred_key_id;
  std::optional<std::string> tools_allow;  // JSON text, never parsed here
  std::optional<std::string> tools_deny;
  std::optional<std::string> workspace_dir;
  std::int32_t max_turns = 50;
  std::optional<std::string> soul;
};
void to_json(ojson& j, const AgentRecord& a);

// Columns id, name, role_description, preferred_key_id, tools_allow, tools_deny,
// workspace_dir, max_turns, soul; max_turns falls back to 50 on any read failure.
Result<AgentRecord> agent_from_row(const Row& r);

Result<std::vector<AgentRecord>> get_agents(const DbState& db);
Result<std::int64_t> add_agent(const DbState& db, const std::string& name, const std::string& role_description,
                               std::optional<std::int64_t> preferred_key_id);
Status update_agent(const DbState& db, std::int64_t id, const std::string& name, const std::string& role_description,
                    std::optional<std::int64_t> preferred_key_id);
Status delete_agent(const DbState& db, std::int64_t id);

// The Connection forms run inside a caller's hold of the DbState lock and never lock.
Result<std::vector<AgentRecord>> list_agents(Connection& conn);
// Case-insensitive (ASCII) match.
Result<AgentRecord> get_agent_by_name(Connection& conn, const std::string& name);
// (name, role description).
Result<std::optional<std::pair<std::string, std::string>>> find_agent_persona(Connection& conn, std::int64_t id);
// A specialist with 50 turns.
Status insert_specialist(Connection& conn, const std::string& name, const std::string& role_description);

}  // namespace varnel::store
