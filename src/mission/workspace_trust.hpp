// Workspace trust: what a workspace's own varnel.json may start (its MCP servers) runs
// only once the user approved that server list, and a changed list asks again; so does
// its own code that its language servers would run (its TypeScript, its build scripts).
// The approvals live in the per-user data folder, keyed by the workspace's real path,
// never in the workspace. Any thread; the files are read at every question.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mission/project_config.hpp"

namespace varnel::mission {

// The servers a start would run from the workspace's own varnel.json (enabled, "local");
// empty when the workspace names none or the configuration in force is the user's.
std::map<std::string, McpServerConfig> workspace_servers(std::string_view workspace);
// What an approval covers: by server name, its command line and its environment's keys
// (values may be secrets and do not change what runs).
json server_list_form(const std::map<std::string, McpServerConfig>& servers);

// True when the user approved exactly this list for the workspace.
bool server_list_approved(std::string_view workspace, const json& list);
Status approve_server_list(std::string_view workspace, const json& list);
// The file the approvals are kept in.
std::filesystem::path trust_file_path();

// The same for the workspace's own code that its language servers would run; `list` names
// those servers (their form is the language-server folder's).
bool code_servers_approved(std::string_view workspace, const json& list);
Status approve_code_servers(std::string_view workspace, const json& list);
std::filesystem::path code_trust_file_path();

// VR_HEADLESS is "1" and VR_HEADLESS_AUTO_APPROVE is exactly "1" (the --auto-approve
// flag): a headless run may trust the workspace it was pointed at.
bool headless_trust_approved();

}  // namespace varnel::mission
