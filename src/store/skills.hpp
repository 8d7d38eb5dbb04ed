// Skills of the store (table `skills`) and their bindings to agents (`agent_skills`).
// Plain store methods over DbState, each under one hold of the lock ("DB Lock failed").
// The skill files and imports of the skills subsystem are not handled here.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;

class DbState;

struct SkillRecord {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  std::string content;
  std::string tags;  // comma-separated, as stored
  std::string created_at;
};
VARNEL_RECORD(SkillRecord, field("id", &T::id), field("name", &T::name), field("description", &T::description),
              field("content", &T::content), field("tags", &T::tags), field("created_at", &T::created_at))

Result<std::vector<SkillRecord>> get_skills(const DbState& db);
Result<std::int64_t> add_skill(const DbState& db, const std::string& name, const std::string& description,
                               const std::string& content, const std::string& tags);
Status update_skill(const DbState& db, std::int64_t id, const std::string& name, const std::string& description,
                    const std::string& content, const std::string& tags);
// Bindings and the skill go together or not at all.
Status delete_skill(const DbState& db, std::int64_t id);
Status bind_agent_skill(const DbState& db, std::int64_t agent_id, std::int64_t skill_id);
Status unbind_agent_skill(const DbState& db, std::int64_t agent_id, std::int64_t skill_id);
Result<std::vector<SkillRecord>> get_agent_skills(const DbState& db, std::int64_t agent_id);

// A skill imported from a repository (source 'github'), replacing an earlier import of
// the name; a stored skill of another source stays.
struct ImportedSkillRow {
  std::string name, description, content, tags, github_url;
  bool has_scripts = false;
  std::string scripts_dir{}, paths{};
  std::string source = "github";
};
VARNEL_RECORD(ImportedSkillRow, field("name", &T::name), field("description", &T::description),
              field("content", &T::content), field("tags", &T::tags), field("source", &T::source),
              field("github_url", &T::github_url), field("has_scripts", &T::has_scripts),
              field("scripts_dir", &T::scripts_dir), field("paths", &T::paths))
Status replace_imported_skill(Connection& conn, const ImportedSkillRow& row);

// A skill as a prompt's skills block reads it.
struct SkillRow {
  std::string name, description, content, tags, paths;
  bool executable = false;
  bool imported = false;  // written by a repository import: its commands wait for approval
};
// The skills bound to the agent (no tags nor paths), and every stored skill.
Result<std::vector<SkillRow>> agent_skill_rows(Connection& conn, std::int64_t agent_id);
Result<std::vector<SkillRow>> skill_rows(Connection& conn);

}  // namespace varnel::store
