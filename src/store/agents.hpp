// Agents: the named personas a mission can put to work (table `agents`). Plain store
// methods over DbState; each locks for its one statement ("Failed to lock db").
// Its column list and row reader (record_row.hpp) serve the by-name lookups of other readers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class Connection;
class DbState;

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
VARNEL_RECORD(AgentRecord, field("id", &T::id), field("name", &T::name),
              field("role_description", &T::role_description), field("preferred_key_id", &T::preferred_key_id),
              field("tools_allow", &T::tools_allow), field("tools_deny", &T::tools_deny),
              field("workspace_dir", &T::workspace_dir),
              field("max_turns", &T::max_turns).with<OrDefault<std::int32_t{50}>>(), field("soul", &T::soul))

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
