/*
 * Asks whether a shell command may run, without running it. pass_shell_gate sends a run_shell call
 * through run_road_call with a table whose one entry does nothing, so the hooks and approval apply
 * and success means only that the command was admitted. The caller runs the command itself
 * afterwards. The table, backend and tool name are built once and shared by later calls.
 */
#include "tools/shell_gate.hpp"

#include "sandbox/tool_hooks.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/shell.hpp"
#include "tools/tool_road.hpp"

namespace varnel::tools {

namespace {

constexpr const char* kNoApprovalRoad =
    "BLOCKED: this tool runs a shell command, which needs the user's approval (the permission of run_shell), and no "
    "approval can be asked for on this road. The command was not run.";
constexpr const char* kNotApproved =
    "PERMISSION_TIMEOUT_OR_DENIED: this tool runs a shell command, which was not approved. Do not invent a "
    "workaround that bypasses approval.";

// run_shell's entry, whose run is the caller's own after the gate: admitted is all it says.
std::shared_ptr<const protocol::ToolTable> gate_table() {
  static const std::shared_ptr<const protocol::ToolTable> table = [] {
    // The built-in table must hold run_shell, as the result of find is dereferenced directly.
    const protocol::ToolEntry& shell = *builtin_tools().find(run_shell_entry().name);
    auto t = std::make_shared<protocol::ToolTable>();
    // Name, schema and traits are copied from the real entry so that the call is judged as
    // run_shell; only the run is replaced.
    t->add(protocol::ToolEntry{
        shell.name, shell.schema, shell.traits,
        [](const protocol::ToolCall&, const protocol::ToolContext&) { return protocol::ToolOutcome::success(""); }});
    return t;
  }();
  return table;
}

}  // namespace

Status pass_shell_gate(const std::string& command, const std::optional<std::string>& workspace,
                       const ShellApproval* approve) {
  // The road's hooks, as a turn gets them; only those before the call run here.
  const protocol::HookList hooks = sandbox::build_hook_list();
  static const std::shared_ptr<turn::ToolBackend> nowhere = turn::unconfigured_tool_backend();
  static const std::string shell = run_shell_entry().name;
  const std::string ws = workspace.value_or("");
  RoadPolicy policy;
  policy.hooks = true;
  // The caller runs the text it passed in and gets back only a Status, so a command rewritten by a
  // hook could not reach it.
  policy.hook_rewrites = false;
  // Nothing has run yet when the gate returns, so there is no result for these hooks.
  policy.after_hooks = false;
  policy.confirm_after_rules = true;
  // Without an approver this stays unset, and the refusal below then says that approval cannot be
  // asked for, not that it was denied.
  if (approve) policy.approves = [approve, &command](const protocol::ToolCall&) { return (*approve)(command); };
  policy.needs_approval = [approve](const protocol::ToolCall&) {
    return protocol::ToolOutcome::blocked(approve ? kNotApproved : kNoApprovalRoad);
  };
  protocol::ToolCall call;
  call.name = shell;
  call.args = json{{"command", command}};
  auto out = run_road_call(Road{gate_table(), *nowhere, &hooks}, policy, std::move(call),
                           protocol::ToolContext{ws, {}, nullptr, approve});
  if (out.ok()) return {};
  // The refusal text of the road becomes the error the caller sees.
  return fail(std::move(out.text));
}

}  // namespace varnel::tools
