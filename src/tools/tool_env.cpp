/*
 * Adapts a built-in's run function to the handler the protocol calls, and turns helper results
 * into outcomes.
 */
#include "tools/tool_env.hpp"

namespace varnel::tools {

protocol::ToolHandler make_handler(std::shared_ptr<const ToolEnv> env, ToolRun run) {
  return [env = std::move(env), run](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
    std::optional<std::string> ws, task;
    // An empty workspace or task id becomes no value, which is how tools test for one.
    if (!ctx.workspace.empty()) ws = std::string(ctx.workspace);
    if (!ctx.task_id.empty()) task = std::string(ctx.task_id);
    // ToolArgs refers to these locals and the call's arguments, so it must not outlive the run.
    return run(*env, ToolArgs{call.name, call.args, ws, task, ctx.approve_shell, ctx.deadline});
  };
}

protocol::ToolOutcome outcome(ToolResult r) {
  return r ? protocol::ToolOutcome::success(std::move(*r)) : protocol::ToolOutcome::error(std::move(r.error()));
}

protocol::ToolOutcome outcome_of_output(ToolResult r) {
  if (!r) return protocol::ToolOutcome::error(std::move(r.error()));
  return protocol::outcome_of_text(std::move(*r));
}

}  // namespace varnel::tools
