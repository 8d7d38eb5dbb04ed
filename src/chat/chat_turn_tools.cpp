#include "chat/chat_turn_tools.hpp"

#include "catalogue/tool_catalogue.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
#include "lsp/startup.hpp"
#include "mission/project_config.hpp"
#include "sandbox/permissions.hpp"

namespace varnel::chat {

std::set<std::string> offered_tool_names(const json& tools) { return catalogue::schema_tool_names(tools); }

std::string not_offered_text(const std::string& name) {
  return "Error: Tool '" + name + "' is not available here. Use only the tools you were given.";
}

std::string needs_approval_text(const std::string& name) {
  return "Error: Tool '" + name +
         "' needs the user's approval ('ask' in the permission config), and nobody can be asked here. "
         "Start a Mission to run it, or continue without it.";
}

namespace {

// A language-server tool is answered by the turn's servers for the workspace, started at
// the turn's first such call and stopped with the turn, as a mission keeps its own.
std::optional<protocol::ToolOutcome> language_server_answer(turn::TurnServices& services, const protocol::ToolEntry* entry,
                                                            const std::string& name, const json& args,
                                                            const std::string& workspace) {
  if (!entry || entry->family || entry->handler || workspace.empty() ||
      entry->traits.time_class != protocol::TimeClass::LanguageServer)
    return std::nullopt;
  auto set = std::dynamic_pointer_cast<lsp::LspServerSet>(services.lsp);
  if (!set || set->workspace() != workspace) {
    set = lsp::start_language_server(workspace);
    services.lsp = set;
  }
  return dispatch::outcome_of(Result<std::string>(set->tool(name, args)));
}

}  // namespace

protocol::ToolOutcome run_offered_tool(turn::TurnServices& services, const std::set<std::string>& offered,
                                       const std::string& name, json args, const std::string& workspace,
                                       const std::string& scope, const platform::CancelToken& token) {
  using protocol::ToolOutcome;
  if (name.empty() || !offered.contains(name)) return ToolOutcome::blocked(not_offered_text(name));
  const auto table = services.tool_table ? services.tool_table : dispatch::builtin_tool_table();
  const protocol::ToolEntry* entry = table->find(name);
  const auto traits = protocol::traits_of(*table, name);
  const auto cfg = mission::load_project_config(workspace);
  switch (sandbox::effective_permission(cfg.permission, name, traits)) {
    case mission::PermissionAction::Deny:
      return ToolOutcome::denied(sandbox::permission_deny_text(name));
    case mission::PermissionAction::Ask:
      return ToolOutcome::denied(needs_approval_text(name));
    default:
      break;
  }
  if (auto answered = language_server_answer(services, entry, name, args, workspace)) return std::move(*answered);
  if (entry && entry->handler) {
    protocol::ToolCall call;
    call.name = name;
    call.args = std::move(args);
    protocol::ToolContext ctx{workspace, scope, &token};
    return entry->handler(call, ctx);
  }
  return dispatch::run_on_backend(*services.tools, entry, name, args, workspace, scope, token);
}

}  // namespace varnel::chat
