// The project configuration (varnel.json at the workspace root, else the per-user
// .varnel/config.json, else defaults): MCP servers, tool permission rules, extra skill
// folders and feature switches. load_project_config answers with the files as they stand
// at every call (a parse is reused only while neither file's metadata has changed) and
// returns an independent copy; any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_names.hpp"
#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::mission {

enum class PermissionAction { Allow, Ask, Deny };
// The actions' names in the configuration files, for reading and writing them.
inline constexpr EnumName<PermissionAction> kPermissionActions[] = {
    {"allow", PermissionAction::Allow}, {"ask", PermissionAction::Ask}, {"deny", PermissionAction::Deny}};
std::string_view permission_action_text(PermissionAction a);  // "allow", "ask", "deny"

// Either one action for every use of the tool, or a table pattern -> action ("*" is
// the table's catch-all).
struct PermissionRule {
  bool is_patterns = false;
  PermissionAction action = PermissionAction::Allow;
  std::map<std::string, PermissionAction> patterns;
  bool operator==(const PermissionRule&) const = default;
};

struct PermissionConfig {
  std::map<std::string, PermissionRule> rules;
  // Set when a configuration file exists but cannot be read or parsed: its rules are
  // unknown, so every tool resolves to ask until the file is fixed.
  bool unreadable = false;
};

struct McpServerConfig {
  std::string type;
  std::vector<std::string> command{};
  std::string url{};
  bool enabled = true;
  std::map<std::string, std::string> environment{};
  std::map<std::string, std::string> headers{};
  std::optional<std::uint64_t> timeout{};
  bool operator==(const McpServerConfig&) const = default;
};
VARNEL_RECORD(McpServerConfig, field("type", &T::type), field("command", &T::command), field("url", &T::url),
              field("enabled", &T::enabled), field("environment", &T::environment), field("headers", &T::headers),
              field("timeout", &T::timeout))

struct SkillsConfig {
  std::vector<std::string> paths;
};
VARNEL_RECORD(SkillsConfig, field("paths", &T::paths))

struct FeatureFlags {
  bool mutation_receipts_v2 = false;
  bool turn_diff_v2 = false;
  bool session_approval_v2 = false;
  bool compaction_v2 = false;
  bool agents_hierarchy_v2 = false;
  bool delegation_manifest_v2 = false;
  bool seatbelt_shadow = false;
  bool seatbelt_shell_enforce = false;
};
VARNEL_RECORD(FeatureFlags, field("mutation_receipts_v2", &T::mutation_receipts_v2),
              field("turn_diff_v2", &T::turn_diff_v2), field("session_approval_v2", &T::session_approval_v2),
              field("compaction_v2", &T::compaction_v2), field("agents_hierarchy_v2", &T::agents_hierarchy_v2),
              field("delegation_manifest_v2", &T::delegation_manifest_v2),
              field("seatbelt_shadow", &T::seatbelt_shadow),
              field("seatbelt_shell_enforce", &T::seatbelt_shell_enforce))

json to_json_value(const PermissionConfig& p);
// The permission rules inside a ProjectConfig's JSON form.
struct PermissionJson {
  static json to_json(const PermissionConfig& p) { return to_json_value(p); }
};

struct ProjectConfig {
  std::map<std::string, McpServerConfig> mcp;
  PermissionConfig permission;
  SkillsConfig skills;
  FeatureFlags features;
};
VARNEL_RECORD(ProjectConfig, field("mcp", &T::mcp), field("permission", &T::permission).with<PermissionJson>(),
              field("skills", &T::skills), field("features", &T::features))

// Sorted-key JSON forms, as the configuration commands return them: the rules above as
// their table, the records from their field lists.
template <fields::Described T>
json to_json_value(const T& v) {
  return json(v);
}

ProjectConfig load_project_config(std::string_view workspace);
// The two locations load_project_config tries, in order.
std::filesystem::path project_config_path(std::string_view workspace);
std::filesystem::path user_config_path();

// Reads one file. Nothing when it is missing or not a readable UTF-8 file; when it is
// readable but does not parse, logs "[config] Failed to parse {}: {}" and returns nothing.
enum class ConfigRead { Loaded, Missing, Broken };
ConfigRead read_config_file(const std::filesystem::path& path, ProjectConfig& out);

// The part of `line` before its trailing "//" comment.
std::string_view strip_line_comment(std::string_view line);
// Strict parse of a configuration text (no comment stripping).
Result<ProjectConfig> parse_project_config(std::string_view text);

// The action for `tool`: an exact key first (a pattern table consults `argument` before
// its "*"), then the longest matching "prefix.*" key, then "*", else allow. An
// unreadable configuration answers ask for every tool.
PermissionAction permission_for_tool(const PermissionConfig& rules, std::string_view tool,
                                     std::optional<std::string_view> argument = std::nullopt);

// The shared check of mutation_receipts_v2: nothing without a workspace.
std::optional<bool> mutation_receipts_enabled(const std::optional<std::string>& workspace);

// Skill folder entries resolved against the home folder ("~/x") or the workspace.
std::filesystem::path resolve_skill_path(std::string_view entry, std::string_view workspace);

}  // namespace varnel::mission
