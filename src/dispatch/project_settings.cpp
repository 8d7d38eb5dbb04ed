/*
 * Loads a project's settings from a single JSON file: the workspace's varnel.json if it opens,
 * otherwise config.json in the data directory, otherwise the defaults. The two files are never
 * merged, so a key left out of the first is not looked up in the second.
 */
#include "dispatch/project_settings.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.hpp"

namespace varnel::dispatch {
namespace fs = std::filesystem;
namespace {

// Null means the file did not open, which sends the loader on to its next source.
std::optional<json> read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return json::object();  // unreadable: the defaults
  return j;
}

ProjectSettings from_json(const json& j, bool with_flags) {
  ProjectSettings s;
  if (!j.is_object()) return s;
  if (auto it = j.find("permission"); it != j.end()) {
    auto p = sandbox::parse_permission_config(*it);
    // A rejected permission block discards the feature flags too.
    if (!p) return {};
    s.permission = std::move(*p);
  }
  if (!with_flags) return s;
  if (auto it = j.find("features"); it != j.end() && it->is_object()) {
    auto flag = [&](const char* key, bool& out) {
      // A missing or non-boolean value, such as 1, keeps the default.
      if (auto f = it->find(key); f != it->end() && f->is_boolean()) out = f->get<bool>();
    };
    auto& f = s.features;
    flag("mutation_receipts_v2", f.mutation_receipts_v2);
    flag("turn_diff_v2", f.turn_diff_v2);
    flag("session_approval_v2", f.session_approval_v2);
    flag("compaction_v2", f.compaction_v2);
    flag("agents_hierarchy_v2", f.agents_hierarchy_v2);
    flag("delegation_manifest_v2", f.delegation_manifest_v2);
    flag("seatbelt_shadow", f.seatbelt_shadow);
    flag("seatbelt_shell_enforce", f.seatbelt_shell_enforce);
  }
  return s;
}

}  // namespace

ProjectSettings load_project_settings(std::string_view workspace) {
  bool has_ws = !workspace.empty();
  if (has_ws) {
    if (auto j = read_json(fs::path(std::string(workspace)) / "varnel.json")) return from_json(*j, true);
  }
  // Without a workspace, only the permission block counts.
  if (auto j = read_json(platform::data_dir() / "config.json")) return from_json(*j, has_ws);
  return {};
}

}  // namespace varnel::dispatch
