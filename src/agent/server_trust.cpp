/*
 * Decides whether a workspace may start its own MCP servers and whether language servers may run
 * its code. The MCP answer is settled at once into a WorkspaceTrust, which server_approval turns
 * into a check made per server name. The language server answer is put off: the caller gets a
 * function that asks when it is called. Both go through ask_trust, which posts the request, blocks
 * until the wait ends and records the result in the task's messages.
 */
#include "agent/server_trust.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "mission/workspace_trust.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "sandbox/permissions.hpp"

namespace varnel::agent {

namespace {

// The set's order makes the text stable: "b" and "a" give "a, b".
std::string joined_names(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Messages for one question: `asking` is saved before the wait, then exactly one of the other two
// after it.
struct TrustTexts {
  std::string asking, refused, approved;
};

// One question about what the workspace may run, `list` being what an approval covers;
// true once the user approved it.
bool ask_trust(const turn::TurnServices& services, const std::string& task_id, const std::string& subject,
               const json& list, const TrustTexts& texts, const platform::CancelToken& cancel) {
  // The subject keeps a task's two questions apart: task "t1" gives "t1_mcp_servers" and
  // "t1_language_servers".
  const std::string request_id = task_id + "_" + subject;
  sandbox::register_permission_request(request_id, task_id);
  sandbox::PermissionWaiter waiter;  // before the request goes out, so an early answer is kept
  // With no app there is no event, but the message is still saved and the wait still runs.
  if (services.app)
    services.app->emit(platform::events::ToolPermissionRequest{
        request_id, task_id, subject, "", std::string(utf8::take(list.dump(), 300)), false, false});
  mission::save_task_message(services, task_id, "Permission", texts.asking);
  // Any result but Approved counts as a refusal, so a wait that ends without an answer grants
  // nothing.
  if (waiter.wait(request_id, services.limits.dispatch.permission_wait, cancel) != sandbox::PermissionWait::Approved) {
    mission::save_task_message(services, task_id, "Permission", texts.refused);
    return false;
  }
  mission::save_task_message(services, task_id, "Permission", texts.approved);
  return true;
}

}  // namespace

WorkspaceTrust settle_workspace_trust(const turn::TurnServices& services, const std::string& task_id,
                                      const std::string& workspace, const platform::CancelToken& cancel) {
  WorkspaceTrust t;
  const auto servers = mission::workspace_servers(workspace);
  // Filled before any return, since server_approval needs the names to tell which servers to hold
  // back, above all when trust is refused.
  for (const auto& [name, _] : servers) t.own_servers.insert(name);
  const json list = mission::server_list_form(servers);
  // Checked ahead of the headless test below, so an approval kept earlier also holds for a
  // headless run.
  if (mission::headless_trust_approved() || mission::server_list_approved(workspace, list)) {
    t.trusted = true;
    return t;
  }
  if (servers.empty() || mission::headless_run()) return t;

  const TrustTexts texts{
      "🔐 Asking approval to start this workspace's MCP servers (varnel.json): " + joined_names(t.own_servers) + " …",
      "⏸️ This workspace's MCP servers were not approved; they stay off.",
      "✅ User approved this workspace's MCP servers."};
  if (!ask_trust(services, task_id, "mcp_servers", list, texts, cancel)) return t;
  // A failed save costs only the keeping: the user did approve, so this run goes on as trusted.
  if (auto st = mission::approve_server_list(workspace, list); !st)
    log::error("[MCP] Could not keep the approval of this workspace's servers: {}", st.error());
  t.trusted = true;
  return t;
}

lsp::TrustQuestion language_server_question(const turn::TurnServices& services, const std::string& task_id,
                                            const std::string& workspace, const platform::CancelToken& cancel) {
  if (mission::headless_run()) return {};
  // `services` and `cancel` are held by reference and must outlive the returned function; the two
  // strings are copied.
  return [&services, task_id, workspace, &cancel] {
    // Read when the question is asked, so that the user is asked about, and the approval stored
    // for, the same list.
    const json list = lsp::code_server_form(workspace);
    std::set<std::string> languages;
    for (const auto& [language, _] : list.items()) languages.insert(language);
    const TrustTexts texts{
        "🔐 Asking approval for this workspace's language servers to run its own code (its TypeScript, build "
        "scripts and macros): " +
            joined_names(languages) + " …",
        "⏸️ This workspace's own code was not approved; its language servers start without it.",
        "✅ User approved this workspace's own code for its language servers."};
    if (!ask_trust(services, task_id, "language_servers", list, texts, cancel)) return false;
    if (auto st = mission::approve_code_servers(workspace, list); !st)
      log::error("[VR-LSP] Could not keep the approval of this workspace's code: {}", st.error());
    return true;
  };
}

mcp::ServerApproval server_approval(const WorkspaceTrust& trust) {
  // Holds its own copy of the trust, so it does not depend on the caller's object.
  return [trust](const std::string& name, const mission::McpServerConfig&) {
    // A name outside `own_servers` passes even untrusted: if the workspace names only "db", "db"
    // is held back and "web" starts.
    if (trust.trusted || !trust.own_servers.contains(name)) return true;
    log::error(
        "[MCP] Skipped '{}': this workspace's MCP servers are not approved (approve them when the mission asks, or "
        "run headless with --auto-approve)",
        name);
    return false;
  };
}

}  // namespace varnel::agent
