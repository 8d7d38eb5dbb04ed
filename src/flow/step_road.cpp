#include "flow/step_road.hpp"

#include "protocol/tool_entry.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/tool_registry.hpp"
#include "tools/tool_road.hpp"
#include "web/web_entries.hpp"
#include "web/web_services.hpp"

namespace varnel::flow {
namespace {

using protocol::ToolCall;
using protocol::ToolOutcome;

// Steps run the built-in tools the agent has, with the custom HTTP tools.
std::shared_ptr<turn::ToolBackend> step_tools() {
  static const auto backend = tools::registry_backend(
      std::make_shared<const tools::ToolRegistry>(std::make_shared<web::WebToolServices>()),
      tools::RegistryTexts::AsTheyAre);
  return backend;
}

// A turn without a table of its own: the built-ins, with the web folder's tools.
std::shared_ptr<const protocol::ToolTable> web_tools_table() {
  static const auto table = [] {
    auto t = std::make_shared<protocol::ToolTable>(tools::builtin_tools_shared());
    web::add_web_entries(*t);
    return std::shared_ptr<const protocol::ToolTable>(std::move(t));
  }();
  return table;
}

tools::RoadPolicy step_policy() {
  tools::RoadPolicy p;
  p.hooks = true;
  p.agent_name = "Flow";
  p.needs_confirmation = [](const ToolCall& c) {
    return ToolOutcome::blocked("BLOCKED: tool '" + c.name +
                                "' needs the user's confirmation, which a flow step cannot ask for. Run it in a "
                                "Mission instead.");
  };
  p.needs_approval = [](const ToolCall& c) {
    return ToolOutcome::blocked("BLOCKED: tool '" + c.name +
                                "' needs the user's approval in varnel.json, which a flow step cannot ask for. Run "
                                "it in a Mission instead.");
  };
  p.outside_workspace = [](const ToolCall&) {
    return ToolOutcome::blocked(
        "BLOCKED: this call writes outside the workspace, which needs the user's approval. A flow step works inside "
        "the workspace only.");
  };
  return p;
}

}  // namespace

StepTool step_road(const turn::TurnServices& turn) {
  auto table = turn.tool_table ? turn.tool_table : web_tools_table();
  auto hooks = std::make_shared<const protocol::HookList>(turn.hooks);
  auto policy = std::make_shared<const tools::RoadPolicy>(step_policy());
  return [table, hooks, policy](const std::string& tool, const json& args, const std::string& workspace,
                                const std::string& run_id) {
    auto backend = step_tools();
    // A step records a failure's text as it stands.
    const tools::Road road{table, *backend, hooks.get(), nullptr, false};
    ToolCall call;
    call.name = tool;
    call.args = args;
    return tools::run_road_call(road, *policy, std::move(call),
                                protocol::ToolContext{workspace, run_id, &platform::current_token()});
  };
}

}  // namespace varnel::flow
