/*
 * Carries out a single tool call for a chat turn in which nobody can be asked for approval. It
 * fills a policy whose refusals are ready-made outcomes, then lets run_road_call take the call
 * through it; the texts tell the model why it was refused and how to go on. Language-server tools
 * take a side path around the normal run, using a session that is started on first use and kept in
 * the turn's services for later calls.
 */
#include "chat/chat_turn_tools.hpp"

#include "catalogue/tool_catalogue.hpp"
#include "dispatch/tool_executor.hpp"
#include "lsp/startup.hpp"
#include "sandbox/permissions.hpp"
#include "tools/tool_road.hpp"

namespace varnel::chat {

// Reads names the way the catalogue does. A null or empty list gives an empty set, with which
// every call counts as not offered.
std::set<std::string> offered_tool_names(const json& tools) { return catalogue::schema_tool_names(tools); }

std::string not_offered_text(const std::string& name) {
  return "Error: Tool '" + name + "' is not available here. Use only the tools you were given.";
}

// For a permission rule of 'ask'; needs_confirmation_text serves the separate confirmation step,
// so the model can tell the two apart.
std::string needs_approval_text(const std::string& name) {
  return "Error: Tool '" + name +
         "' needs the user's approval ('ask' in the permission config), and nobody can be asked here. "
         "Start a Mission to run it, or continue without it.";
}

std::string needs_confirmation_text(const std::string& name) {
  return "Error: Tool '" + name +
         "' needs the user's confirmation, and nobody can be asked here. Start a Mission to run it, or continue "
         "without it.";
}

std::string outside_workspace_text() {
  return "Error: this call writes outside the workspace, which needs the user's approval, and nobody can be asked "
         "here. Start a Mission to run it, or continue without it.";
}

namespace {

// The turn's language servers for a language-server tool of the workspace, started at the
// turn's first such call and stopped with the turn, as a mission keeps its own; null for
// any other call. Until the workspace is trusted they run none of its code.
turn::LspSession* language_servers(turn::TurnServices& services, const protocol::ToolEntry* entry,
                                   const std::string& workspace) {
  // An entry with its own handler or of a family keeps the normal road even if its time class is
  // LanguageServer. Without a workspace there is nothing for a server to serve.
  if (!entry || entry->family || entry->handler || workspace.empty() ||
      entry->traits.time_class != protocol::TimeClass::LanguageServer)
    return nullptr;
  // A session is reused while it serves this workspace; a call for another workspace replaces it.
  if (!services.lsp || !services.lsp->serves(workspace))
    services.lsp = lsp::start_language_server(workspace, {}, lsp::default_detection_table(),
                                              lsp::workspace_code_trusted(workspace));
  // The pointer is borrowed: services.lsp stays the owner, and the pointer must not be kept past
  // the session's replacement.
  return services.lsp.get();
}

}  // namespace

protocol::ToolOutcome run_offered_tool(turn::TurnServices& services, const std::set<std::string>& offered,
                                       const std::string& name, json args, const std::string& workspace,
                                       const std::string& scope, const platform::CancelToken& token) {
  using protocol::ToolCall;
  using protocol::ToolOutcome;
  // The callbacks below refer to this function's parameters and locals, so the policy must not
  // outlive the call.
  tools::RoadPolicy policy;
  policy.hooks = true;
  policy.agent_name = "Chat";
  policy.needs_confirmation = [](const ToolCall& c) { return ToolOutcome::blocked(needs_confirmation_text(c.name)); };
  // Tested against the turn's set, not the table: a tool that exists but was not shown to the
  // model is refused as well.
  policy.offered = [&](const std::string& n) { return offered.contains(n); };
  policy.not_offered = [](const ToolCall& c) { return ToolOutcome::blocked(not_offered_text(c.name)); };
  // The two outcomes of the permission rules count as denied; the other refusals here count as
  // blocked.
  policy.denied = [](const ToolCall& c) { return ToolOutcome::denied(sandbox::permission_deny_text(c.name)); };
  policy.needs_approval = [](const ToolCall& c) { return ToolOutcome::denied(needs_approval_text(c.name)); };
  policy.outside_workspace = [](const ToolCall&) { return ToolOutcome::blocked(outside_workspace_text()); };
  const tools::Road road{services.tool_table, *services.tools, &services.hooks, nullptr};
  // The context keeps a pointer to the token, so the caller's token has to live until the call
  // returns.
  const protocol::ToolContext ctx{workspace, scope, &token};
  // Only an admitted call starts the servers.
  policy.around = [&](ToolCall c, const tools::RunCall& run) {
    // A name the table does not know gives a null entry, for which language_servers returns null,
    // and the call goes on through run.
    const protocol::ToolEntry* entry = road.table->find(c.name);
    if (auto* servers = language_servers(services, entry, workspace))
      return tools::invoke_call(tools::CallRoute{*services.tools, servers}, entry, std::move(c), ctx);
    return run(std::move(c));
  };
  // The id is left unset; run_chat_turn attaches the result to the model's call id itself.
  ToolCall call;
  call.name = name;
  call.args = std::move(args);
  return tools::run_road_call(road, policy, std::move(call), ctx);
}

}  // namespace varnel::chat
