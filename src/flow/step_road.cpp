/*
 * Builds the function through which a flow step calls its tool. step_road captures the turn's
 * table, backend and hooks once, together with a policy that answers each request for
 * confirmation, approval or an outside write with a blocked outcome. Each call then puts a road
 * together from these handles and runs it.
 */
#include "flow/step_road.hpp"

#include "protocol/tool_entry.hpp"
#include "tools/tool_road.hpp"

namespace varnel::flow {
namespace {

using protocol::ToolCall;
using protocol::ToolOutcome;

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
  auto table = turn.tool_table ? turn.tool_table : std::make_shared<const protocol::ToolTable>();
  auto backend = turn.tools;
  // The hook list is copied, so the returned function does not depend on the turn object staying
  // alive.
  auto hooks = std::make_shared<const protocol::HookList>(turn.hooks);
  auto policy = std::make_shared<const tools::RoadPolicy>(step_policy());
  // The handles are captured by value and shared by copies of the function. The backend is
  // dereferenced on each call, so turn.tools must be set.
  return [table, backend, hooks, policy](const std::string& tool, const json& args, const std::string& workspace,
                                         const std::string& run_id) {
    // A step records a failure's text as it stands.
    const tools::Road road{table, *backend, hooks.get(), nullptr, false};
    ToolCall call;
    call.name = tool;
    call.args = args;
    // The token is fetched during the call, not when the function is built, so it is the one
    // current at that moment.
    return tools::run_road_call(road, *policy, std::move(call),
                                protocol::ToolContext{workspace, run_id, &platform::current_token()});
  };
}

}  // namespace varnel::flow
