/*
 * Remembers which server lists were approved for which workspace, in two JSON files of the same
 * shape under the data folder. Each maps a workspace's key to one list, and a check passes only
 * when the list asked about equals the stored one, so a changed command needs a new approval.
 * Checks and approvals share one mutex.
 */
#include "mission/workspace_trust.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "core/json_depth.hpp"

namespace varnel::mission {

namespace fs = std::filesystem;

namespace {

std::mutex g_trust_mu;  // one read-change-write of the file at a time in this process

// The key of a workspace: its real path, so a link or a trailing slash is the same folder.
std::string workspace_key(std::string_view workspace) {
  std::error_code ec;
  auto p = fs::weakly_canonical(fs::path(std::string(workspace)), ec);
  // When the path cannot be resolved, the key falls back to the path tidied as text, so there is
  // still a key to look up.
  return (ec ? fs::path(std::string(workspace)).lexically_normal() : p).string();
}

// A file that cannot be opened or does not hold a JSON object reads as an empty object, which
// means nothing is approved.
json read_approvals(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json j = parse_json(text, false);
  return j.is_object() ? j : json::object();
}

bool approved_in(const fs::path& file, std::string_view workspace, const json& list) {
  std::lock_guard g(g_trust_mu);
  auto approvals = read_approvals(file);
  auto it = approvals.find(workspace_key(workspace));
  return it != approvals.end() && *it == list;
}

Status approve_in(const fs::path& file, std::string_view workspace, const json& list) {
  // Held from the read to the write, so two approvals at once in this process do not drop each
  // other's entry. The new list replaces the workspace's old one whole.
  std::lock_guard g(g_trust_mu);
  auto approvals = read_approvals(file);
  approvals[workspace_key(workspace)] = list;
  platform::ensure_private_dir(platform::data_dir());
  return platform::write_file_atomic(file, approvals.dump(2) + "\n", fs::perms::owner_read | fs::perms::owner_write);
}

bool env_equals(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

}  // namespace

fs::path trust_file_path() { return platform::data_dir() / "trusted_workspaces.json"; }

// Takes only enabled servers of type "local" from the workspace's own config; a config that does
// not load gives an empty map.
std::map<std::string, McpServerConfig> workspace_servers(std::string_view workspace) {
  std::map<std::string, McpServerConfig> out;
  ProjectConfig own;
  if (read_config_file(project_config_path(workspace), own) != ConfigRead::Loaded) return out;
  for (auto& [name, cfg] : own.mcp)
    if (cfg.enabled && cfg.type == "local") out.emplace(name, std::move(cfg));
  return out;
}

json server_list_form(const std::map<std::string, McpServerConfig>& servers) {
  json out = json::object();
  for (const auto& [name, cfg] : servers) {
    json keys = json::array();
    // Only the variables' names are kept, so their values stay out of the approvals file. Adding a
    // variable changes the list; changing a value does not.
    for (const auto& [k, _] : cfg.environment) keys.push_back(k);
    out[name] = {{"command", cfg.command}, {"environment", std::move(keys)}};
  }
  return out;
}

bool server_list_approved(std::string_view workspace, const json& list) {
  return approved_in(trust_file_path(), workspace, list);
}

Status approve_server_list(std::string_view workspace, const json& list) {
  return approve_in(trust_file_path(), workspace, list);
}

fs::path code_trust_file_path() { return platform::data_dir() / "trusted_language_servers.json"; }

bool code_servers_approved(std::string_view workspace, const json& list) {
  return approved_in(code_trust_file_path(), workspace, list);
}

Status approve_code_servers(std::string_view workspace, const json& list) {
  return approve_in(code_trust_file_path(), workspace, list);
}

// Both variables must be exactly "1"; an unset one, or a value such as "true", counts as no.
bool headless_trust_approved() { return env_equals("VR_HEADLESS", "1") && env_equals("VR_HEADLESS_AUTO_APPROVE", "1"); }

}  // namespace varnel::mission
