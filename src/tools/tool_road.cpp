/*
 * Takes one tool call from request to outcome under a caller's policy. run_road_call runs the
 * before-hooks, then the offer, permission and workspace checks, and a refusal there ends the call
 * before the tool starts. invoke_call picks who answers: the entry's own handler, a language
 * server, an MCP server or the backend. After-hooks may then replace the outcome's text.
 * RegistryBackend is a backend that answers from a ToolRegistry. The cancellation token travels in
 * the context and is also made the thread's current one, so code reading either sees the same
 * token.
 */
#include "tools/tool_road.hpp"

#include <filesystem>

#include "protocol/call_texts.hpp"
#include "turn/language_servers.hpp"
#include "platform/runtime.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/risk_guards.hpp"
#include "tools/tool_paths.hpp"
#include "tools/tool_registry.hpp"
#include "core/json_depth.hpp"

namespace varnel::tools {

using protocol::ToolOutcome;

std::string project_config_refusal_text(std::string_view name) {
  return "BLOCKED: tool '" + std::string(name) +
         "' would change the project configuration (varnel.json), which needs the user's approval; a headless run "
         "cannot approve it. Do not retry.";
}

// Holds the path arguments to the writing tools' policy and returns the first refusal, or nullopt
// when there is none. The resolved path is discarded and the arguments stay unchanged, so the
// handler still receives the path as the caller wrote it.
std::optional<ToolOutcome> confine_path_args(const protocol::ToolTraits& traits, const json& args,
                                             std::string_view workspace) {
  std::optional<std::string> ws;
  if (!workspace.empty()) ws = std::string(workspace);
  for (const auto& key : traits.path_args) {
    auto path = protocol::defined_arg_view(args, key);
    if (path.empty()) continue;
    if (auto resolved = resolve_tool_path(path, ws, true); !resolved)
      return ToolOutcome::error("Error: " + resolved.error());
  }
  return std::nullopt;
}

// Paths in path_args get just the NUL test here, because the write policy is applied later, by the
// handler or by confine_path_args. Those in input_args also go through judge_read_path. Arguments
// that are not an object have no keys to look up and pass.
std::optional<ToolOutcome> judge_call_paths(const protocol::ToolTraits& traits, const json& args,
                                            std::string_view workspace) {
  if (!args.is_object()) return std::nullopt;
  std::optional<std::string> ws;
  if (!workspace.empty()) ws = std::string(workspace);
  auto judge = [&](const std::string& key, bool read) -> std::optional<ToolOutcome> {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    // An argument may be one path or a list of them; elements that are not strings are passed
    // over, so ["a.txt", 3] judges "a.txt". The pointers refer into args, which must not change
    // meanwhile.
    std::vector<const std::string*> named;
    if (it->is_string()) named.push_back(&it->get_ref<const std::string&>());
    if (it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) named.push_back(&v.get_ref<const std::string&>());
    for (const std::string* path : named) {
      if (path->find('\0') != std::string::npos) return ToolOutcome::error(std::string(kNulInPath));
      if (!read || path->empty()) continue;
      if (auto judged = judge_read_path(*path, ws); !judged) return ToolOutcome::error(std::move(judged.error()));
    }
    return std::nullopt;
  };
  for (const auto& key : traits.path_args)
    if (auto refused = judge(key, false)) return refused;
  for (const auto& key : traits.input_args)
    if (auto refused = judge(key, true)) return refused;
  return std::nullopt;
}

// Judges paths but not permissions: those must be settled before, as run_road_call does. `entry`
// may be null for a name the table does not hold, and the call then goes to the backend's
// execute_call.
ToolOutcome invoke_call(const CallRoute& route, const protocol::ToolEntry* entry, protocol::ToolCall call,
                        const protocol::ToolContext& ctx) {
  const platform::CancelToken& token = ctx.cancel ? *ctx.cancel : platform::current_token();
  // The tool sees the call's token as its task's token, so its own waits end with it.
  platform::CurrentTokenGuard guard(token);
  const std::string workspace(ctx.workspace);
  // This comes before the choice of who runs the call, so it covers language servers, MCP servers
  // and the backend as well as handlers. A failure is marked when the entry, the route and the
  // context all ask for it.
  if (entry)
    if (auto refused = judge_call_paths(entry->traits, call.args, ctx.workspace))
      return entry->marks_failures && route.marks_failures && ctx.marks_failures
                 ? protocol::marked_failure(std::move(*refused))
                 : std::move(*refused);
  if (entry && entry->handler) {
    // A built-in-form entry resolves its own paths under the same policy, as the built-ins do.
    if (!entry->marks_failures)
      if (auto refused = confine_path_args(entry->traits, call.args, ctx.workspace)) return std::move(*refused);
    // A std::exception from a handler becomes an error outcome, so one failing tool does not end
    // the caller's loop.
    try {
      auto out = entry->handler(call, ctx);
      return entry->marks_failures && route.marks_failures && ctx.marks_failures
                 ? protocol::marked_failure(std::move(out))
                 : out;
    } catch (const std::exception& e) {
      return ToolOutcome::error(std::string("Error: ") + e.what());
    }
  }
  // A backend that throws is the loop's to report (a specialist's crash ends its task).
  // A family entry stands for names no entry announced: with no language server to
  // answer them they are the backend's like any unknown name.
  if (entry && entry->traits.time_class == protocol::TimeClass::LanguageServer) {
    if (auto text = route.lsp ? route.lsp->tool_text(call.name, call.args) : std::nullopt)
      return protocol::outcome_of_text(std::move(*text));
    // An entry that names one tool ends here, with the backend's answer or the notice below, which
    // counts as a success. A family entry falls through to the steps after it.
    if (!entry->family) {
      if (auto l = route.backend.call_lsp_tool(call.name, call.args, workspace, token)) return std::move(*l);
      return ToolOutcome::success(
          "LSP not available — no language server running for this workspace. The agent can use run_shell to "
          "compile/check for errors instead.");
    }
  }
  // MCP servers register their tools as run-time entries; a name of theirs that no
  // entry answers (their family entry) still gets the MCP servers' own answer.
  if (entry && entry->traits.mcp && !entry->handler)
    return route.backend.call_mcp_tool(call.name, call.args, workspace, token);
  // The backend gets the token chosen above even when the caller's context had none, and a route
  // that does not mark failures switches marking off for it too.
  protocol::ToolContext on = ctx;
  on.cancel = &token;
  on.marks_failures = ctx.marks_failures && route.marks_failures;
  return route.backend.execute_call(call.name, std::move(call.args), on);
}

namespace {

// Traits and arguments are borrowed by pointer, not copied, so both must outlive the returned
// context.
protocol::HookContext hook_context(const RoadPolicy& p, const protocol::ToolCall& call,
                                   const protocol::ToolTraits& traits, const protocol::ToolContext& ctx) {
  protocol::HookContext h;
  h.task_id = std::string(ctx.task_id);
  h.agent_name = p.agent_name;
  h.goal = p.goal;
  if (p.hooks_see_workspace) h.workspace = std::string(ctx.workspace);
  h.tool_name = call.name;
  h.traits = &traits;
  h.borrowed_arguments = &call.args;
  return h;
}

// Looks up the project's permission for the tool name together with its command text, if it has
// one. A value outside the three known actions is denied.
Permit permit_by_command(const protocol::ToolCall& call, const std::string& workspace) {
  std::optional<std::string_view> argument;
  // The command a regression check runs, read in place.
  if (const std::string* command = protocol::call_texts(call.args).command) argument = *command;
  switch (mission::permission_for_tool(mission::load_project_config(workspace).permission, call.name, argument)) {
    case mission::PermissionAction::Allow:
      return Permit::Run;
    case mission::PermissionAction::Ask:
      return Permit::Ask;
    case mission::PermissionAction::Deny:
      return Permit::Deny;
  }
  return Permit::Deny;
}

}  // namespace

// The order matters. Before-hooks come first because they may rewrite the arguments, and the
// permission and workspace checks must judge what will really run. Approval is asked after the
// rules, so a denied call never prompts the user.
ToolOutcome run_road_call(const Road& road, const RoadPolicy& policy, protocol::ToolCall call,
                          const protocol::ToolContext& ctx) {
  const bool hooks = policy.hooks && road.hooks;
  const protocol::ToolTraits traits = protocol::traits_of(*road.table, call.name);
  bool confirm = false;  // a Confirm held past the rules
  if (hooks) {
    auto d = protocol::run_hooks(*road.hooks, protocol::HookPhase::Before, hook_context(policy, call, traits, ctx));
    using Kind = protocol::HookDecision::Kind;
    // Under bare_refusals a Confirm ends the call just as a Block does, and the reason goes out
    // without the "BLOCKED: " prefix.
    if (policy.bare_refusals && (d.kind == Kind::Block || d.kind == Kind::Confirm))
      return ToolOutcome::blocked(protocol::refusal_reason(d));
    if (d.kind == Kind::Block) return ToolOutcome::blocked("BLOCKED: " + d.text);
    if (d.kind == Kind::Confirm && !policy.confirm_after_rules) return policy.needs_confirmation(call);
    confirm = d.kind == Kind::Confirm;
    if (d.kind == Kind::ReplaceArguments && policy.hook_rewrites) call.args = std::move(d.arguments);
  }
  if (policy.offered && (call.name.empty() || !policy.offered(call.name))) return policy.not_offered(call);
  const protocol::ToolEntry* entry = road.table->find(call.name);
  const std::string workspace(ctx.workspace);
  Permit permit = Permit::Run;
  if (policy.permission_rules)
    permit = policy.permission_by_command
                 ? permit_by_command(call, workspace)
                 : permit_call(mission::load_project_config(workspace), call.name, traits, call.args, workspace);
  // A held Confirm can tighten Run to Ask but never loosens a result: Deny and ConfigWrite stay as
  // they are.
  if (confirm && permit == Permit::Run) permit = Permit::Ask;
  switch (permit) {
    case Permit::Deny:
      return policy.denied ? policy.denied(call) : ToolOutcome::blocked(sandbox::permission_deny_text(call.name));
    case Permit::Ask:
      // With no approves callback nobody can say yes, so Ask ends as needs_approval.
      if (!policy.approves || !policy.approves(call)) return policy.needs_approval(call);
      break;
    case Permit::ConfigWrite:
      return policy.config_write ? policy.config_write(call)
                                 : ToolOutcome::blocked(project_config_refusal_text(call.name));
    case Permit::Run:
      break;
  }
  if (policy.outside_workspace && sandbox::writes_outside_workspace(traits, call.args, workspace))
    return policy.outside_workspace(call);
  // Holds entry and ctx by reference, so policy.around must not keep it beyond this call.
  const RunCall run = [&](protocol::ToolCall c) {
    return invoke_call(CallRoute{road.backend, road.lsp, road.marks_failures}, entry, std::move(c), ctx);
  };
  // The after-hooks read the arguments, so the run gets its own copy of them then.
  const bool after_hooks = hooks && policy.after_hooks;
  ToolOutcome out = policy.around ? policy.around(after_hooks ? call : std::move(call), run)
                                  : run(after_hooks ? call : std::move(call));
  if (after_hooks) {
    // NOLINTNEXTLINE(bugprone-use-after-move): the run took a copy where the after-hooks read it
    auto after = hook_context(policy, call, traits, ctx);
    after.phase = protocol::HookPhase::After;
    after.output = out.text;
    auto d = protocol::run_hooks(*road.hooks, protocol::HookPhase::After, after);
    // Just the text is replaced; whether the call succeeded stays as the tool left it. Other
    // decisions of an after-hook have no effect.
    if (d.kind == protocol::HookDecision::Kind::ReplaceOutput) out.text = std::move(d.text);
  }
  return out;
}

// Handler-less language-server and MCP entries answer false without asking the backend; an unknown
// name is the backend's to answer.
bool keeps_limits(const CallRoute& route, const protocol::ToolEntry* entry, std::string_view name) {
  // The same choice of who runs the call as invoke_call's.
  if (entry && entry->handler) return entry->keeps_limits;
  if (entry && (entry->traits.time_class == protocol::TimeClass::LanguageServer || entry->traits.mcp)) return false;
  return route.backend.keeps_limits(name);
}

namespace {

// The three ways to execute lead into execute_call: execute_tool copies the arguments,
// execute_tool_taking moves them on. Shared ownership keeps the registry alive as long as the
// backend.
class RegistryBackend final : public turn::ToolBackend {
 public:
  RegistryBackend(std::shared_ptr<const ToolRegistry> r, RegistryTexts texts)
      : registry_(std::move(r)), texts_(texts) {}
  ToolOutcome execute_tool(const std::string& name, const json& args, const std::string& workspace,
                           const std::string& task_id, const platform::CancelToken& token) override {
    return execute_tool_taking(name, json(args), workspace, task_id, token);
  }
  ToolOutcome execute_tool_taking(const std::string& name, json&& args, const std::string& workspace,
                                  const std::string& task_id, const platform::CancelToken& token) override {
    return execute_call(name, std::move(args), protocol::ToolContext{workspace, task_id, &token});
  }
  ToolOutcome execute_call(const std::string& name, json&& args, const protocol::ToolContext& ctx) override {
    const platform::CancelToken& token = ctx.cancel ? *ctx.cancel : platform::current_token();
    platform::CurrentTokenGuard guard(token);
    protocol::ToolCall call;
    call.name = name;
    call.args = std::move(args);
    protocol::ToolContext on = ctx;
    on.cancel = &token;
    auto out = registry_->run(call, on);
    // Marking needs both this backend's setting and the context's flag, which invoke_call clears
    // when the route does not mark failures.
    return texts_ == RegistryTexts::FailuresMarked && ctx.marks_failures ? protocol::marked_failure(std::move(out))
                                                                         : out;
  }
  bool keeps_limits(std::string_view name) const override { return registry_->keeps_limits(name); }

 private:
  std::shared_ptr<const ToolRegistry> registry_;
  RegistryTexts texts_;
};

}  // namespace

std::shared_ptr<turn::ToolBackend> registry_backend(std::shared_ptr<const ToolRegistry> registry, RegistryTexts texts) {
  return std::make_shared<RegistryBackend>(std::move(registry), texts);
}

// Text that does not parse becomes an empty object, so the tool reports its missing arguments
// itself. Valid JSON of another kind is kept: "[1]" stays an array.
json call_arguments(std::string_view text) {
  json args = parse_json(text, false);
  return args.is_discarded() ? json::object() : args;
}

}  // namespace varnel::tools
