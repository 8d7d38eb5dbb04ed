#include "tools/shell_gate.hpp"

#include "llm/tool_hook.hpp"
#include "mission/project_config.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/risk_guards.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/shell.hpp"
#include "tools/tool_road.hpp"

namespace varnel::tools {

namespace {

thread_local const ShellApproval* t_road = nullptr;

constexpr const char* kNoApprovalRoad =
    "BLOCKED: this tool runs a shell command, which needs the user's approval (the permission of run_shell), and no "
    "approval can be asked for on this road. The command was not run.";
constexpr const char* kNotApproved =
    "PERMISSION_TIMEOUT_OR_DENIED: this tool runs a shell command, which was not approved. Do not invent a "
    "workaround that bypasses approval.";

}  // namespace

ShellApprovalRoad::ShellApprovalRoad(ShellApproval ask) : ask_(std::move(ask)), previous_(t_road) { t_road = &ask_; }
ShellApprovalRoad::~ShellApprovalRoad() { t_road = previous_; }

Status pass_shell_gate(const std::string& command, const std::optional<std::string>& workspace) {
  // A plugin's or a skill's command goes by run_shell's hook and permission rules.
  static const std::string shell = run_shell_entry().name;
  llm::HookContext ctx;
  ctx.tool_name = shell;
  ctx.workspace = workspace.value_or("");
  ctx.arguments = json{{"command", command}};
  auto hook = sandbox::security_hook_check(ctx);
  if (hook.kind == llm::HookDecision::Kind::Block) return fail("BLOCKED: " + hook.text);
  const std::string ws = workspace.value_or("");
  static const protocol::ToolTraits traits = builtin_tools().find(shell)->traits;
  auto permit = permit_call(mission::load_project_config(ws), shell, traits, ctx.arguments.value(), ws);
  if (permit == Permit::Deny) return fail(sandbox::permission_deny_text(shell));
  if (permit == Permit::Run && hook.kind != llm::HookDecision::Kind::Confirm) return {};
  if (!t_road) return fail(kNoApprovalRoad);
  return (*t_road)(command) ? Status{} : fail(kNotApproved);
}

}  // namespace varnel::tools
