// One tool call of a delegated specialist: progress reporting, the hooks, the project's
// rules and the persona's tool lists, the tool itself, apply_patch receipts, and a short
// result message. A specialist has nobody to ask, so whatever would need the user's
// approval on the mission path is refused here.
#include <algorithm>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/delegation.hpp"
#include "mission/project_config.hpp"
#include "dispatch/round.hpp"
#include "dispatch/task_host.hpp"
#include "dispatch/tool_backend.hpp"
#include "tools/tool_road.hpp"
#include "turn/turn_services.hpp"
#include "mission/task_ops.hpp"
#include "platform/event_catalogue.hpp"
#include "sandbox/classifiers.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/seatbelt.hpp"
#include "sandbox/tool_summaries.hpp"
#include "sandbox/turn_diff.hpp"
#include "store/db_state.hpp"
#include "store/delegation_subtasks.hpp"

namespace varnel::dispatch {
namespace {

// Exact, case-sensitive comparison; an empty list matches nothing.
bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Publishes the specialist's recent steps twice: in the subtask's row, as a JSON array, for
// whoever reads the store later, and as an event for whoever listens now. The row carries the
// trail, the event only the status.
void report_progress(const DelegatedCall& call, turn::TurnServices& services, const std::vector<std::string>& trail,
                     TaskHost& host) {
  json trail_json = trail;
  if (auto g = services.db.lock()) {
    (void)store::update_delegation_subtask(g->conn(), call.subtask_id, "running", std::nullopt, std::nullopt,
                                           trail_json.dump());
  }
  // Sent after the database guard has gone out of scope, so the store is not held while listeners
  // are told. It goes out even when the lock or the row update failed, since progress is best
  // effort and must not stop the call.
  host.emit(platform::events::DelegationSubtaskUpdate{call.task_id, call.subtask_id, "running", std::nullopt});
}

using protocol::ToolOutcome;

// The specialist's road: nobody to ask, so whatever would need the user's approval on
// the mission's road is refused, every refusal a "BLOCKED" text.
tools::RoadPolicy specialist_policy(const DelegatedCall& call) {
  using protocol::ToolCall;
  tools::RoadPolicy p;
  p.hooks = true;
  p.agent_name = call.specialist;
  p.goal = call.goal;
  // Both branches refuse; the database test only picks the wording.
  p.needs_confirmation = [](const ToolCall& c) {
    if (sandbox::is_destructive_db_operation(text_of(call_texts(c.args).command)))
      return ToolOutcome::blocked("BLOCKED: Destructive database operations not allowed during delegation.");
    return ToolOutcome::blocked("BLOCKED: Destructive operations not allowed during delegation.");
  };
  // The deny list wins over the allow list. With allow {a, b} and deny {b} only a is offered; with
  // no allow list everything but b is; an allow list that is present but empty offers nothing. The
  // lambda holds the call by reference, so the policy must not outlive it.
  p.offered = [&call](const std::string& name) {
    return !listed(call.tools_deny, name) && (!call.tools_allow || listed(*call.tools_allow, name));
  };
  p.not_offered = [&call](const ToolCall& c) {
    return ToolOutcome::blocked("BLOCKED: tool '" + c.name + "' is not available to " + call.specialist +
                                ". Use the tools you were given.");
  };
  p.needs_approval = [](const ToolCall& c) {
    return ToolOutcome::blocked("BLOCKED: tool '" + c.name +
                                "' needs the user's approval in varnel.json, which a delegated specialist cannot ask "
                                "for. Leave this step to the parent agent.");
  };
  // Copies the handler set just above, so a write to the project's configuration gets the same
  // refusal. It has to stay after that assignment, or it would copy an empty function.
  p.config_write = p.needs_approval;
  p.outside_workspace = [](const ToolCall&) {
    return ToolOutcome::blocked(
        "BLOCKED: this call writes outside the workspace, which needs the user's approval. A delegated specialist "
        "works inside the workspace only.");
  };
  return p;
}

// A shell command the project runs sandboxed: the sandbox's report on the run, and a
// plain retry when the sandbox refused it.
ToolOutcome run_sandboxed(const DelegatedCall& call, const protocol::ToolTraits& traits, protocol::ToolCall c,
                          const tools::RunCall& run) {
  // Stays empty unless this is a shell call in a workspace whose project has the shadow or the
  // enforce flag on. An empty verdict later means the output is returned untouched.
  std::optional<sandbox::SeatbeltDecision> verdict;
  if (traits.time_class == protocol::TimeClass::Shell && !call.workspace.empty()) {
    auto flags = mission::load_project_config(call.workspace).features;
    if (flags.seatbelt_shadow || flags.seatbelt_shell_enforce)
      verdict = sandbox::classify_shell_capabilities(text_of(call_texts(c.args).command));
  }
  // Kept aside because the call is moved into the run on the next line and the retry still needs
  // its name.
  const std::string name = c.name;
  ToolOutcome output = run(std::move(c));
  if (!verdict) return output;
  // The retry's answer follows the notice: the specialist reads the whole as the
  // unsandboxed run's report, whatever the retry came to.
  if (verdict->wrapped && (output.errored() || sandbox::is_seatbelt_denial(output.text))) {
    // The retry is built afresh with the verdict's plain command as its only argument; nothing
    // else from the first call is carried over.
    protocol::ToolCall plain;
    plain.name = name;
    plain.args = json{{"command", verdict->plain_command}};
    output = ToolOutcome::success(sandbox::seatbelt_retry_notice(*verdict) + "\n\n" + run(std::move(plain)).text);
  }
  // Applied to whichever text now stands, the first run's or the notice with the retry's answer.
  output.text = sandbox::seatbelt_report(output.text, *verdict);
  return output;
}

void record_patch_receipts(const DelegatedCall& call, const protocol::ToolTraits& traits, const ToolOutcome& output,
                           TaskHost& host) {
  // The cheap tests come first, so the project's configuration is loaded only after a patch call
  // that succeeded in a workspace.
  if (!traits.patch_paths || output.errored() || call.workspace.empty()) return;
  auto cfg = mission::load_project_config(call.workspace);
  if (!cfg.features.mutation_receipts_v2) return;
  // Looked up by the subtask id, which is also the scope the tool ran under (see the ToolContext
  // in run_delegation_tool_call). The two must stay equal, or the patch's outcome would not be
  // found here.
  auto group = sandbox::take_patch_outcome(call.subtask_id);
  if (!group) return;
  // The turn diff needs its own flag on top of the receipts flag; the patch rows below are
  // inserted with the receipts flag alone.
  if (cfg.features.turn_diff_v2)
    sandbox::record_mutation_receipt(specialist_diff_scope(call.task_id, call.subtask_id), 0, *group);
  insert_patch_rows(host, call.task_id, call.tool, call.arguments, *group, host.active_user_message_id(call.task_id));
}

}  // namespace

// Appends the subtask to the task's delegation scope, so two specialists of one task get different
// keys: subtasks s1 and s2 end in "::s1" and "::s2".
std::string specialist_diff_scope(const std::string& task_id, const std::string& subtask_id) {
  return sandbox::delegation_scope(task_id) + "::" + subtask_id;
}

// Drops the outcome's status and keeps the text, so a caller of this form can tell a refusal or an
// error only by its wording.
std::string execute_delegation_tool_call(const DelegatedCall& call, turn::TurnServices& services,
                                         std::vector<std::string>& action_trail, const SpecialistSettings& settings,
                                         TaskHost& host, const platform::CancelToken& cancel) {
  return run_delegation_tool_call(call, services, action_trail, settings, host, cancel).text;
}

// Announces the call first, then sends it down the tool road under the specialist's policy. The
// trail, the progress message and the events are therefore written for refused calls too, while
// the result message at the end is kept for calls that reached the tool.
ToolOutcome run_delegation_tool_call(const DelegatedCall& call, turn::TurnServices& services,
                                     std::vector<std::string>& action_trail, const SpecialistSettings& settings,
                                     TaskHost& host, const platform::CancelToken& cancel) {
  const auto& table = services.tool_table;
  const auto& traits = traits_of(table->find(call.tool));
  auto label = sandbox::describe_tool_call(call.tool, traits, call.arguments);
  action_trail.push_back(label);
  // Keeps the last six steps: the seventh push drops the first. One erase is enough because each
  // call adds one label. This precedes the progress report so that the stored trail includes the
  // current step.
  if (action_trail.size() > 6) action_trail.erase(action_trail.begin());
  mission::save_task_message(services, call.task_id, call.specialist, "🔧 " + label, std::nullopt,
                             mission::MessageNews::Progress);
  mission::emit_task_update(services, call.task_id, std::nullopt, "running", call.specialist + " · " + label,
                            std::nullopt);
  report_progress(call, services, action_trail, host);

  auto policy = specialist_policy(call);
  bool ran = false;
  // Wraps the actual run, so it marks that the call got past the policy's refusals. It captures
  // locals by reference and is meant to be called before run_road_call returns.
  policy.around = [&](protocol::ToolCall c, const tools::RunCall& run) {
    ran = true;
    auto output = run_sandboxed(call, traits, std::move(c), run);
    // Must follow the run, which is what produces the patch outcome, and still happen inside the
    // wrapper, so a refused call leaves no receipts.
    record_patch_receipts(call, traits, output, host);
    return output;
  };
  protocol::ToolCall c;
  c.name = call.tool;
  c.args = call.arguments;
  const tools::Road road{table, *settings.tools, &settings.hooks, services.lsp.get()};
  ToolOutcome output =
      tools::run_road_call(road, policy, std::move(c), protocol::ToolContext{call.workspace, call.subtask_id, &cancel});
  if (!ran) return output;  // a refusal is the specialist's answer alone

  // The cut and the count below use the same limit: a text of 300 characters shows its first 280
  // and an ellipsis, one of exactly 280 is shown whole.
  std::string preview(utf8::take(output.text, 280));
  // An outcome that is ok is still shown as a failure, under "system" with the warning sign, when
  // its preview carries the marker. This affects the message only.
  bool ok = output.ok() && preview.find("[DELEGATION_FAILED]") == std::string::npos;
  if (utf8::count(output.text) > 280) preview += "…";
  mission::save_task_message(services, call.task_id, ok ? call.specialist : "system",
                             std::string(ok ? "↳" : "⚠️") + " " + preview, std::nullopt,
                             mission::MessageNews::Progress);
  // The specialist gets the full text; the cut preview is for the task's messages.
  return output;
}

}  // namespace varnel::dispatch
