// SKILL.md skills on disk: the per-user skills folder, the workspace's, then the
// project's configured paths, each searched at any depth. Reads afresh on every call;
// never fails (folders that cannot be read contribute nothing). Any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnel::skills {

struct DiscoveredSkill {
  std::string name;  // front matter `name`, "unnamed" without one
  std::string description;
  std::string body;  // after the front matter, leading line feeds removed
  std::filesystem::path skill_file;
  std::optional<std::filesystem::path> scripts;  // "scripts" beside SKILL.md, when a folder
};

// Of several skills with one name the first found is kept. `config_paths` are the
// project configuration's skills paths: "~/" below the home folder, absolute as they
// are, anything else below the workspace (skipped without one).
std::vector<DiscoveredSkill> discover_skills(const std::optional<std::string>& workspace,
                                             const std::vector<std::string>& config_paths = {});

// One SKILL.md text split into its name, description and body.
DiscoveredSkill parse_skill_file(std::string_view text);

}  // namespace varnel::skills
