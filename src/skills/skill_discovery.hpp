// SKILL.md skills on disk (the per-user skills folder, the workspace's, then the
// project's configured paths, each searched at any depth) and the built-in Markdown
// skills of the application's skills folder. Reads afresh on every call and never
// fails: folders or files that cannot be read contribute nothing. Stateless; any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::skills {

struct DiscoveredSkill {
  std::string name;  // front matter `name`, else the folder's name, else "unnamed"
  std::string description;
  std::string content;         // the body after the front matter (a built-in skill: the whole file)
  std::filesystem::path path;  // the SKILL.md, or the built-in skill's Markdown file
  std::vector<std::string> triggers;
  std::optional<std::filesystem::path> scripts_dir;  // "scripts" beside SKILL.md, when a folder
  bool has_scripts = false;
};

// The platform subfolder of the built-in skills folder ("windows" on a Windows build).
std::string_view builtin_platform_name();
// What the shell recorded at start-up, else the source tree's skills folder.
std::filesystem::path builtin_skills_dir();

// Every SKILL.md at or below `folder`: the folder's own first, then each subfolder's in
// listing order. A folder reached twice (through a link) is walked once.
std::vector<std::filesystem::path> find_skill_files(const std::filesystem::path& folder);

// One SKILL.md text split into front matter and body; `path` names the skill when the
// front matter does not, and locates its scripts folder.
DiscoveredSkill parse_skill_text(std::string_view text, const std::filesystem::path& path);
// Nothing when the file cannot be read as UTF-8 text.
std::optional<DiscoveredSkill> parse_skill_front_matter(const std::filesystem::path& path);

// One skill per name: a per-user skill is replaced by a workspace skill of its name, and
// a configured-path skill never replaces one. `config_paths` are the project
// configuration's skills paths: "~/" below the home folder, absolute as they are,
// anything else below the workspace; they are read only with a workspace.
std::vector<DiscoveredSkill> discover_skills(const std::optional<std::string>& workspace,
                                             const std::vector<std::string>& config_paths = {});

// The built-in skill files `<builtin>/<platform>/*.md`, in listing order.
std::vector<DiscoveredSkill> load_builtin_skills();
// The same for one file's stem and text (nothing for a blank text).
std::optional<DiscoveredSkill> parse_builtin_skill(std::string_view stem, std::string_view text);

}  // namespace varnel::skills
