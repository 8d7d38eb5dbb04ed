// Default rows of a new chats.db: agents, tool catalogue entries and built-in skills,
// and the start-up steps that write them. The tables are constant program data; the
// steps run on the start-up connection before DbState exists.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "store/database.hpp"

namespace varnel::store {

class Connection;

struct SeedAgent {
  std::string_view name, role_description;
  std::optional<std::string_view> tools_allow, tools_deny;  // JSON arrays
  std::int64_t max_turns;
  std::string_view soul;
};

struct SeedTool {
  std::string_view name, category, description;
  std::optional<std::string_view> check_command, install_command, install_url;
  std::int64_t is_builtin;
  std::string_view recommended_for;
};

struct BuiltinSkill {
  std::string_view name;   // also the skill file's id
  std::string_view title;  // the name in the custom skills manifest
  std::string_view description, tags, content;
};

std::span<const SeedAgent> seed_agents();
std::span<const SeedTool> seed_tools();
std::span<const BuiltinSkill> builtin_skills();

// Row 1 of llm_config when absent; the only seed whose failure stops start-up.
Status seed_llm_config(Connection& conn);
// The six agents when the table is empty, then the turn-limit floor of 50.
void seed_default_agents(Connection& conn);
// The twelve catalogue rows when the table is empty.
void seed_tool_catalog(Connection& conn);
// The built-in skills (rows missing by name, and their skill files) unless an imported or
// custom skill exists; logs the pre-install line.
void seed_builtin_skills(Connection& conn, const CustomSkillWriter& write_skill_file);

}  // namespace varnel::store
