#include "chat/chat_turn_tools.hpp"

#include "catalogue/tool_catalogue.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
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
