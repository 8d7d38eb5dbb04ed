#include "chat/chat_turn_tools.hpp"

#include "catalogue/tool_catalogue.hpp"
#include "dispatch/tool_executor.hpp"
#include "tools/tool_road.hpp"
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
  using protocol::ToolCall;
  using protocol::ToolOutcome;
  tools::RoadPolicy policy;
  policy.offered = [&](const std::string& n) { return offered.contains(n); };
  policy.not_offered = [](const ToolCall& c) { return ToolOutcome::blocked(not_offered_text(c.name)); };
  policy.denied = [](const ToolCall& c) { return ToolOutcome::denied(sandbox::permission_deny_text(c.name)); };
  policy.needs_approval = [](const ToolCall& c) { return ToolOutcome::denied(needs_approval_text(c.name)); };
  const tools::Road road{services.tool_table ? services.tool_table : dispatch::builtin_tool_table(), *services.tools,
                         nullptr, nullptr};
  ToolCall call;
  call.name = name;
  call.args = std::move(args);
  return tools::run_road_call(road, policy, std::move(call), protocol::ToolContext{workspace, scope, &token});
}

}  // namespace varnel::chat
