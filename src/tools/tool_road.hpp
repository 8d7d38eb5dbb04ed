// The one road of a model's tool call over a turn's table: what the project's rules say
// of it (permit_call), the call itself (invoke_call: path policy, handler, language
// server, MCP servers, the backend), and for the loops with nobody to ask (chat turn,
// resumed step, explore worker, specialist, flow step, quick ask) the whole walk in
// run_road_call, whose RoadPolicy holds what differs between them: the entries offered
// and the loop's refusal texts. The mission round runs permit_call and invoke_call inside
// its own stages, where the user can approve. Runs on the caller's thread.
#pragma once
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mission/project_config.hpp"
#include "platform/runtime.hpp"
#include "protocol/tool_entry.hpp"
#include "protocol/tool_hook.hpp"
#include "sandbox/permissions.hpp"
#include "turn/tool_backend.hpp"

namespace varnel::turn {
class LspSession;
}

namespace varnel::tools {

// What the project's permission rules say of one call (the permission module's).
using sandbox::Permit;
using sandbox::permit_call;
using sandbox::writes_project_config;

// What the mission answers a write to varnel.json that nobody can approve.
std::string project_config_refusal_text(std::string_view name);

// A run-time entry's path arguments under the writing tools' path policy; the refusal
// when one leaves the workspace.
std::optional<protocol::ToolOutcome> confine_path_args(const protocol::ToolTraits& traits, const json& args,
                                                       std::string_view workspace);

// The one judgement of the paths a call names, made where its arguments are read and
// before anything runs, whoever runs it: no path argument (`path_args`, `input_args`; a
// text or a list of texts) holds a NUL, and none of the `input_args` is one of the app's
// private files. The tools that write judge their own paths under the writing policy.
std::optional<protocol::ToolOutcome> judge_call_paths(const protocol::ToolTraits& traits, const json& args,
                                                      std::string_view workspace);

// Where a call goes that its entry's handler does not answer.
struct CallRoute {
  turn::ToolBackend& backend;
  turn::LspSession* lsp = nullptr;  // the turn's language servers; null: the backend's
  // False: a built-in-form failure is shown as it stands (a flow step's record), the
  // backend told so through the call's context.
  bool marks_failures = true;
};

// Runs one admitted call under `ctx.cancel` (which the thread's current token becomes),
// once its paths are judged (judge_call_paths): an entry's handler after its path
// arguments are confined, a language-server entry on the turn's servers, a handler-less
// MCP entry on the MCP servers, anything else on the backend. A handler's exception is
// its "Error: …" outcome; a backend's reaches the caller. A built-in-form entry's outcome
// is shown as the route marks failures.
protocol::ToolOutcome invoke_call(const CallRoute& route, const protocol::ToolEntry* entry, protocol::ToolCall call,
                                  const protocol::ToolContext& ctx);
// Whether what invoke_call runs for the call keeps its limits (protocol::ToolEntry::keeps_limits):
// the entry's handler says so, or else the backend does for the name.
bool keeps_limits(const CallRoute& route, const protocol::ToolEntry* entry, std::string_view name);

// What a loop with nobody to ask answers each refusal with.
using RoadText = std::function<protocol::ToolOutcome(const protocol::ToolCall& call)>;
// Runs the call as the road would; a policy's `around` may run it more than once.
using RunCall = std::function<protocol::ToolOutcome(protocol::ToolCall call)>;
struct RoadPolicy {
  // The turn's hooks run first, before and after the call (a Block answers
  // "BLOCKED: {reason}", a Confirm `needs_confirmation`); false: none run.
  bool hooks = false;
  RoadText needs_confirmation;
  // The names the loop offered; null: every entry. Any other is `not_offered`.
  std::function<bool(const std::string& name)> offered;
  RoadText not_offered;
  // False: no permission rule is asked (a loop that touches nothing of the machine).
  bool permission_rules = true;
  RoadText denied;          // a rule denies it; null: the permission rules' own text, blocked
  RoadText needs_approval;  // a rule asks for approval and it was not given
  // Set: a call a rule asks about runs when it approves.
  std::function<bool(const protocol::ToolCall& call)> approves;
  // A hook's Confirm is asked after the rules' deny, as a rule that asks (a command run
  // under another tool's name); false: `needs_confirmation` answers it at once.
  bool confirm_after_rules = false;
  RoadText config_write;  // it would write varnel.json; null: the mission's text, blocked
  // Set: a call that writes outside the workspace is refused with it.
  RoadText outside_workspace;
  // Set: the loop's own handling of an admitted call around the run (a shell sandbox).
  std::function<protocol::ToolOutcome(protocol::ToolCall call, const RunCall& run)> around;
  std::string agent_name, goal;  // what the hooks are told
  // What a check the system runs itself keeps of its own (each default is every loop's):
  bool hooks_see_workspace = true;  // false: the hooks are told no workspace
  bool hook_rewrites = true;        // false: a hook's new arguments are not taken
  bool bare_refusals = false;       // a hook's Block or Confirm answers its bare reason, blocked
  bool after_hooks = true;          // false: no after-hooks run
  // The rules read with the call's "command" argument (their pattern tables); a rule
  // that asks is `needs_approval`, and no write to varnel.json is looked for.
  bool permission_by_command = false;
};

// A turn's tools as a road sees them.
struct Road {
  std::shared_ptr<const protocol::ToolTable> table;  // never null
  turn::ToolBackend& backend;
  const protocol::HookList* hooks = nullptr;
  turn::LspSession* lsp = nullptr;
  bool marks_failures = true;  // see CallRoute
};

// Offered check, before-hooks, permission rules, path policy, the call, after-hooks.
// `call.args` holds the arguments; `ctx.workspace` empty: none.
protocol::ToolOutcome run_road_call(const Road& road, const RoadPolicy& policy, protocol::ToolCall call,
                                    const protocol::ToolContext& ctx);

class ToolRegistry;
// A registry's tools as a turn's backend (an empty workspace or task id is passed as
// none). Its outcomes are of the built-in form: FailuresMarked shows them as the mission's
// roads do (protocol::marked_failure), AsTheyAre as a flow step records them.
enum class RegistryTexts { FailuresMarked, AsTheyAre };
std::shared_ptr<turn::ToolBackend> registry_backend(std::shared_ptr<const ToolRegistry> registry,
                                                    RegistryTexts texts = RegistryTexts::FailuresMarked);

// The arguments of a model's call as the tools read them: the text parsed, anything
// that is not JSON (or none) as the empty object.
json call_arguments(std::string_view text);

}  // namespace varnel::tools
