#include "agent/server_trust.hpp"

#include "agent/neighbours.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "mission/run_control.hpp"
#include "mission/workspace_trust.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "sandbox/permissions.hpp"

namespace varnel::agent {

namespace {

std::string joined_names(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

WorkspaceTrust settle_workspace_trust(const turn::TurnServices& client, const std::string& task_id,
                                      const std::string& workspace, const platform::CancelToken& cancel) {
  WorkspaceTrust t;
  const auto servers = mission::workspace_servers(workspace);
  for (const auto& [name, _] : servers) t.own_servers.insert(name);
  const json list = mission::server_list_form(servers);
  if (mission::headless_trust_approved() || mission::server_list_approved(workspace, list)) {
    t.trusted = true;
    return t;
  }
  if (servers.empty() || mission::headless_run()) return t;

  const std::string request_id = task_id + "_mcp_servers";
  sandbox::register_permission_request(request_id, task_id);
  sandbox::PermissionWaiter waiter;  // before the request goes out, so an early answer is kept
  if (client.app)
    client.app->emit(platform::events::ToolPermissionRequest{request_id, task_id, "mcp_servers", "",
                                                             std::string(utf8::take(list.dump(), 300)), false, false});
  save_task_message(client, task_id, "Permission",
                    "🔐 Asking approval to start this workspace's MCP servers (varnel.json): " +
                        joined_names(t.own_servers) + " …");
  if (waiter.wait(request_id, client.limits.dispatch.permission_wait, cancel) != sandbox::PermissionWait::Approved) {
    save_task_message(client, task_id, "Permission", "⏸️ This workspace's MCP servers were not approved; they stay off.");
    return t;
  }
  if (auto st = mission::approve_server_list(workspace, list); !st)
    log::error("[MCP] Could not keep the approval of this workspace's servers: {}", st.error());
  save_task_message(client, task_id, "Permission", "✅ User approved this workspace's MCP servers.");
  t.trusted = true;
  return t;
}

mcp::ServerApproval server_approval(const WorkspaceTrust& trust) {
  return [trust](const std::string& name, const mission::McpServerConfig&) {
    if (trust.trusted || !trust.own_servers.contains(name)) return true;
    log::error(
        "[MCP] Skipped '{}': this workspace's MCP servers are not approved (approve them when the mission asks, or "
        "run headless with --auto-approve)",
        name);
    return false;
  };
}

}  // namespace varnel::agent
