// The tool round: pre-stage admission of every call in order, the concurrent read-only
// batch, then the sequential queue. Every call of the turn gets exactly one answer;
// calls a stop leaves unrun are answered "Not run: …", and user messages added by
// stages follow the last tool message, so the next request never holds an unanswered
// tool-call id.
#include "dispatch/tool_executor.hpp"

#include <fstream>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "mission/task_ops.hpp"
#include "platform/paths.hpp"
#include "platform/workspace_files.hpp"
#include "protocol/chat_message.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/seatbelt.hpp"

namespace varnel::dispatch {

using protocol::ChatMessage;

namespace {

using Kind = llm::HookDecision::Kind;

// Reasons given to calls that a stop leaves unrun. answer_rest sends one of them for each such
// call, so the model can tell a call that did not happen from one that failed.
constexpr std::string_view kNotRunCancelled = "Not run: the mission was cancelled before this call started.";
constexpr std::string_view kNotRunCompleted = "Not run: the task was completed earlier in this turn.";
constexpr std::string_view kNotRunWaiting = "Not run: the mission is waiting for the user's answer.";
// Built from kMaxCallsPerRound, so the number the model reads follows the limit that
// execute_tool_calls applies.
const std::string kNotRunOverLimit = "Not run: a reply may hold at most " + std::to_string(kMaxCallsPerRound) +
                                     " tool calls; only the first " + std::to_string(kMaxCallsPerRound) +
                                     " were run. Send the remaining calls again in your next reply.";

// The calls that passed pre_stage, in the order the model sent them. batch runs concurrently and
// first, queue runs one by one after it; finish walks both lists to give the arguments back.
struct Admitted {
  std::vector<DeferredCall> batch;
  std::vector<DeferredCall> queue;
};

// The call keeps the arguments it was parsed to once the round is done with them: the
// model's own, whatever a hook replaced them with.
void give_back(DeferredCall& c) {
  // Both conditions matter: arguments put in by a hook are not the model's, and a call whose args
  // are already filled must keep them.
  if (c.args_from_call && c.call->args.is_null()) c.call->args = std::move(c.args);
}

// Phase B for one call; appends it to the batch or the queue when it is admitted.
void pre_stage(Round& r, protocol::ToolCall& call, Admitted& adm) {
  // Decides without running the tool. Each path either records an answer and returns or puts the
  // call in one of the two lists; doing both would answer the same id twice.
  const std::string& name = call.name;
  const std::string& id = call.id;
  if (utf8::trim(name).empty()) {
    log::line("[VR-ToolExec] Skipping empty-name tool call id=" + id +
              " args_len=" + std::to_string(call.arguments.size()));
    // Without an id there is nothing an answer could refer to, so such a call is only logged.
    if (!id.empty())
      r.answer(id, "unknown", ToolOutcome::error("Error: incomplete tool call (missing name). Ignore and continue."));
    return;
  }
  const protocol::ToolEntry* entry = r.entry(name);
  const auto& traits = traits_of(entry);
  // Comes before parsing, so a blocked tool gets the Ask mode answer even when its arguments are
  // broken JSON.
  if (r.ctx.ask_mode && ask_mode_blocks_tool(traits)) {
    r.answer(id, name,
             ToolOutcome::error("Error: Ask mode is read-only. `" + name +
                                "` is blocked. Switch to Agent to modify files, run shell, or complete the task."));
    r.system("🚫 Ask blocked `" + name + "`");
    return;
  }
  auto parsed = parse_tool_arguments(call.arguments);
  if (!parsed) {
    // Truncated JSON mostly concerns large bodies, so a tool that can write in chunks is told to
    // split the body, while the others are pointed to a generator script.
    if (traits.chunked_body)
      r.answer(id, name,
               ToolOutcome::error(
                   "Error: write_file arguments were truncated or invalid JSON (" + parsed.error() +
                   "). The partial body was NOT written.\nDo NOT retry the whole file in one call.\n1. "
                   "write_file a short first chunk (mode=overwrite).\n2. write_file again with mode=append for "
                   "the rest.\n3. Or write a small generator script, then run_shell it (run_shell itself "
                   "rejects commands over 500 characters)."));
    else
      r.answer(
          id, name,
          ToolOutcome::error("Error: Malformed tool arguments (JSON parse failed: " + parsed.error() +
                             "). DIRECTIVE: Write a Python/Node generator script to create this file instead. Step 1: "
                             "write_file a .py script (small enough for JSON). Step 2: run_shell to execute it. Do NOT "
                             "retry inlining large content."));
    r.system("⚠️ Bad tool call: " + name + " — JSON parse failed (model emitted invalid arguments)");
    return;
  }
  // From here the parsed arguments belong to dc, which refers back to the entry in the caller's
  // vector. That vector must therefore not be resized while the round runs.
  DeferredCall dc(call, entry, std::move(*parsed));
  struct Refused {  // a call answered here gives its arguments back; an admitted one later
    DeferredCall& c;
    // Set to true before dc is moved into a list; otherwise the destructor would work on a
    // moved-from call when pre_stage returns.
    bool admitted = false;
    ~Refused() {
      if (!admitted) give_back(c);
    }
  } refused{dc};
  // Checked ahead of the hooks, so that they are not run on a call that lacks a required argument.
  if (auto err = required_argument_error(r, name, dc.args)) {
    r.answer(id, name, ToolOutcome::error(std::move(*err)));
    return;
  }
  auto cfg = mission::load_project_config(r.ctx.workspace);
  auto d = llm::run_hooks(r.hooks, llm::HookPhase::Before, r.hook_context(name, traits, dc.args));
  if (d.kind == Kind::Block) {
    r.note("SecurityHook", d.text);
    r.answer(id, name, ToolOutcome::blocked("BLOCKED: " + d.text));
    return;
  }
  // Goes to the queue even if the tool is read-only: the user has to be asked, and only
  // run_sequential has a step for that.
  if (d.kind == Kind::Confirm) {
    if (confirm_deny_check(r, id, name, cfg) == Gate::Answered) return;
    dc.confirm = true;
    refused.admitted = true;
    adm.queue.push_back(std::move(dc));
    return;
  }
  // The order matters: the model's arguments are moved back to the call before dc.args is
  // overwritten. Clearing args_from_call then keeps give_back from returning the hook's version as
  // the model's own. The checks below see the replaced arguments.
  if (d.kind == Kind::ReplaceArguments) {
    call.args = std::move(dc.args);
    dc.args = d.arguments;
    dc.args_from_call = false;
  }
  // Each of these steps has recorded the answer itself when it returns Answered, hence the bare
  // returns. Permission comes before the read cache, so a call that is not permitted is not served
  // from the cache.
  if (permission_step(r, id, name, dc.args, cfg) == Gate::Answered) return;
  if (inline_command_limit(r, dc) == Gate::Answered) return;
  if (read_cache_lookup(r, id, name, dc.args) == Gate::Answered) return;
  if (web_search_guards(r, id, name, dc.args) == Gate::Answered) return;
  refused.admitted = true;
  (traits.read_only ? adm.batch : adm.queue).push_back(std::move(dc));
}

// A reply with more calls than a round runs: the rest are answered, so the next request
// holds no unanswered id and the model learns which calls did not happen.
void not_run_over_limit(Round& r, const protocol::ToolCall& call) {
  // Uses "unknown" for a blank name, as pre_stage does, and likewise leaves out a call without an
  // id.
  if (!call.id.empty())
    r.answer(call.id, utf8::trim(call.name).empty() ? "unknown" : call.name, ToolOutcome::not_run(kNotRunOverLimit));
}

bool has_sandbox_state(const std::string& workspace) {
  return !workspace.empty() && platform::workspace_file_exists(workspace, ".varnel/sandbox_state.json");
}

// Answers the calls from index from to the end of the list with one reason. The caller must pass
// the first index that has no answer yet.
void answer_rest(Round& r, const std::vector<DeferredCall>& calls, std::size_t from, std::string_view why,
                 protocol::ToolStatus status = protocol::ToolStatus::NotRun) {
  for (std::size_t i = from; i < calls.size(); ++i) r.answer(calls[i].id, calls[i].name, {status, std::string(why)});
}

// Phase C. False when the mission was cancelled during the batch.
bool run_batch(Round& r, const std::vector<DeferredCall>& batch) {
  if (batch.empty()) return true;
  if (batch.size() >= 2) {
    log::line("[VR-ToolExec] ⚡ Executing " + std::to_string(batch.size()) + " readonly tools in PARALLEL");
    emit_sandbox_focus(r, "thinking", "⚡ Parallel Execution",
                       "Running " + std::to_string(batch.size()) + " read-only tools concurrently...", std::nullopt);
  }
  // Announced for the whole batch before any call starts.
  for (const auto& c : batch) emit_tool_activity(r, c.name, c.id, c.args);
  auto limit = r.timeouts.readonly_call;
  // One deadline for the whole batch, not one per call: with a limit of 30 seconds, if waiting for
  // the first call takes 20, the second has 10 left. The batch thus waits about as long as a
  // single call may.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::unique_ptr<RunningCall>> running;
  running.reserve(batch.size());
  // The calls are started before the first one is waited for; starting and finishing in the same
  // loop would run them one after another.
  for (const auto& c : batch) running.push_back(start_call(r, c.id, c.name, c.args));
  std::vector<ToolOutcome> results;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto res = finish_call(r, *running[i], deadline, limit, true);
    // An empty result means the mission was cancelled. No result has been delivered yet at this
    // point, so those already collected are dropped and the whole batch is answered as cancelled,
    // one answer per id.
    if (!res) {
      std::vector<RunningCall*> all;
      all.reserve(running.size());
      for (auto& other : running) all.push_back(other.get());
      abandon_calls(r, all);
      answer_rest(r, batch, 0, kNotRunCancelled, protocol::ToolStatus::Cancelled);
      return false;
    }
    results.push_back(std::move(*res));
  }
  bool stop = false;
  // Works through the results in the order of the calls, not in the order they finished, so the
  // answers and the failure counts do not depend on timing.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& c = batch[i];
    auto result = count_failure(r, c, std::move(results[i]), false);
    arm_failure_marker(r, result);
    record_mission_tool_log(r, c, result);
    // note_write_denied stands on the left of the || so that it runs for each result; the other
    // way round, the first true would skip it for the rest.
    stop = note_write_denied(r, result) || stop;
    deliver_result(r, c.id, c.name, result, false);
    // The journal's web references come from exactly these read-only calls.
    record_learning_reference(r, c, result);
    emit_tool_focus(r, c.traits(), c.call->arguments, result.text);
    record_file_tool_effects(r, c, result);
  }
  (void)stop;
  return true;
}

// Phase D for one call.
Step run_sequential(Round& r, DeferredCall& c) {
  // Runs one queued call to its answer. The returned step tells the loop in execute_tool_calls
  // whether to go on, to answer the rest as not run, or to end as cancelled.
  const auto& traits = c.traits();
  const OwnRunner* own = own_runner(*r.table, c.entry);
  // Control tools leave here, before the second hook run, the guardrails and the time limit, and
  // give their own answer.
  if (own && own->control) return own->run(r, c);
  // The Before hooks ran once in pre_stage already. Running them again lets them judge the call
  // after the earlier calls of the queue have done their work.
  auto d = llm::run_hooks(r.hooks, llm::HookPhase::Before, r.hook_context(c.name, traits, c.args));
  if (d.kind == Kind::Block) {
    r.answer(c.id, c.name, ToolOutcome::blocked("BLOCKED: " + d.text));
    return Step::Next;
  }
  if (d.kind == Kind::Confirm && chat_confirmation(r, c, d.text) == Gate::Answered) return Step::Next;
  if (d.kind == Kind::ReplaceArguments) {
    c.args = d.arguments;
    c.args_from_call = false;
  }
  // Comes after a hook may have replaced the arguments, so the guardrails check what will really
  // run.
  if (step_guardrails(r, c) == Gate::Answered) return Step::Next;
  r.note(r.ctx.agent_name, "🔧 " + c.name);
  // Loaded again instead of being kept from pre_stage, because earlier calls of the queue have run
  // since then.
  auto cfg = mission::load_project_config(r.ctx.workspace);
  // Has to come before the tool runs, while the old state can still be recorded.
  // complete_before_edit finishes the record once the result is known.
  auto pending = record_before_edit(r, c, cfg);
  agents_notice(r, c, cfg);
  // A runner of its own that is not a control tool has passed the hooks and guardrails, but
  // answers by itself and skips the result handling below.
  if (own) return own->run(r, c);

  auto verdict = seatbelt_verdict(r, c, cfg);
  r.call_id = c.id;
  std::optional<ToolOutcome> raw;
  {
    // The block ends the loan of the arguments before c.texts() is read below; reading them
    // earlier could find them still lent out.
    LentArguments lent(c);
    raw = run_limited(r, c.id, c.name, lent.take(), time_limit_for(r.timeouts, traits), false);
  }
  if (pending) pending->written = text_of(c.texts().content);  // the content read back
  // An empty result means cancelled. This call is answered here, which is why the caller goes on
  // with the rest from i + 1.
  if (!raw) {
    r.answer(c.id, c.name, ToolOutcome::cancelled());
    return Step::Cancelled;
  }
  if (verdict) raw->text = sandbox::seatbelt_report(raw->text, *verdict);
  // These results take a short way out: the model gets the condensed output, while the saved
  // progress message keeps only the first part of the raw text. Failure counting and the post-edit
  // checks are skipped.
  if (traits.time_class == protocol::TimeClass::LanguageServer) {
    r.answer(c.id, c.name, {raw->status, condense_tool_output(traits.condense, *raw, r.ctx.workspace)});
    mission::save_task_message(r.agent, r.ctx.task_id, "system",
                               "[" + c.name + "] " + std::string(utf8::take(raw->text, 300)), c.id,
                               mission::MessageNews::Progress);
    return Step::Next;
  }
  emit_turn_diff(r, c, *raw);
  // From here the result passes through a chain in which several steps hand back a changed one.
  // The order counts: the checks add to it before it is logged and delivered, so log and model see
  // the same text.
  auto result = count_failure(r, c, std::move(*raw), true);
  result = add_project_rules(r, c, std::move(result));
  if (pending) complete_before_edit(r, c, *pending, result);
  record_patch_outcome(r, c, result, cfg);
  record_media_output(r, c, result);
  result = post_edit_checks(r, c, std::move(result));
  result = post_action_environment_report(r, c, std::move(result));
  // Only successful shell output is isolated; an error keeps its text as it is. Without a
  // workspace, the workspaces folder under the data directory serves as the base.
  if (traits.time_class == protocol::TimeClass::Shell && !result.errored()) {
    std::string base = r.ctx.workspace.empty() ? (platform::data_dir() / "workspaces").string() : r.ctx.workspace;
    result.text = isolate_shell_output(base, r.ctx.task_id, text_of(c.texts().command), result.text);
  }
  arm_failure_marker(r, result);
  record_mission_tool_log(r, c, result);
  // Kept until the end instead of returning at once, so that a call that stops the queue still has
  // its result delivered and its effects recorded.
  bool stop = note_write_denied(r, result);
  deliver_result(r, c.id, c.name, result, true);
  record_learning_reference(r, c, result);
  if (!result.errored()) {
    classify_output_evidence(r, c.name, c.id, result);
    disarm_failure_marker(r);
  }
  emit_tool_focus(r, c.traits(), c.call->arguments, result.text);
  record_file_tool_effects(r, c, result);
  return stop ? Step::Stop : Step::Next;
}

}  // namespace

const protocol::ToolTraits& traits_of(const protocol::ToolEntry* entry) {
  // Stands in for a tool that is not in the table: the kind is Runtime and the other traits keep
  // their defaults. Being static, it can be returned by reference.
  static const protocol::ToolTraits unknown = [] {
    protocol::ToolTraits t;
    t.kind = protocol::ToolKind::Runtime;
    return t;
  }();
  return entry ? entry->traits : unknown;
}

const protocol::ToolTraits& DeferredCall::traits() const { return traits_of(entry); }

void Round::note(const std::string& role, const std::string& content) {
  mission::save_task_message(agent, ctx.task_id, role, content, std::nullopt, mission::MessageNews::Progress);
}

// Appends without checking whether the id already has an answer, so keeping to one answer per call
// is up to the callers.
void Round::answer(const std::string& id, const std::string& name, protocol::ToolOutcome outcome) {
  out.results.push_back({.call_id = id, .name = name, .status = outcome.status, .text = std::move(outcome.text)});
}

// The context holds pointers to traits and args, not copies, so it must not be kept after the call
// it was made for.
llm::HookContext Round::hook_context(const std::string& name, const protocol::ToolTraits& traits,
                                     const json& args) const {
  llm::HookContext h;
  h.task_id = ctx.task_id;
  h.agent_name = ctx.agent_name;
  h.goal = ctx.goal;
  h.workspace = ctx.workspace;
  h.tool_name = name;
  h.traits = &traits;
  h.borrowed_arguments = &args;  // the hooks only read it while they run
  return h;
}

// Runs a round from start to end: fill in the services, admit the calls in order, run the batch,
// run the queue, then finish. Cancellation goes through cancelled_from, so the ids still open are
// answered and the arguments given back on that path too.
ToolRoundOutcome execute_tool_calls(std::vector<protocol::ToolCall>& calls, turn::TurnServices& agent,
                                    ToolExecContext& ctx, const platform::CancelToken& cancel,
                                    FailureCounts& failure_counts, const DispatchDeps& deps) {
  // Used when the context brings no state. It lives on this stack frame, so what the round notes
  // in it is gone afterwards.
  MissionToolState fallback;
  // The same preference holds for the services below: what deps provides wins, then what the agent
  // or a default supplies.
  auto tools = deps.tools ? deps.tools : turn::unconfigured_tool_backend();
  auto host = deps.host ? deps.host : store_task_host(agent);
  std::shared_ptr<const protocol::ToolTable> table = deps.table ? deps.table : agent.tool_table;
  std::shared_ptr<const ControlServices> controls = deps.services ? deps.services : agent.controls;
  if (!controls) controls = turn_controls(agent.db, table);
  Round r{agent,
          ctx,
          ctx.state ? *ctx.state : fallback,
          cancel,
          failure_counts,
          tools,
          table,
          *host,
          agent.limits.dispatch,
          *controls,
          deps.hooks};
  // The round itself holds plain references to both; the shared pointers are there for work that
  // has to keep them alive.
  r.host_owner = host;
  r.services_owner = controls;
  // Returns before a task node is activated or the sandbox prepared, so an empty round has no such
  // effects.
  if (calls.empty()) return std::move(r.out);

  r.node = host->activate_task_node(ctx.task_id);
  prepare_sandbox_for_turn(r, calls);
  // Worked out from the whole list before any call is admitted or run; the sandbox guard at the
  // end depends on it.
  const StepEnds ends = step_ends(r, calls);
  Admitted adm;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i < kMaxCallsPerRound)
      pre_stage(r, calls[i], adm);
    else
      not_run_over_limit(r, calls[i]);
  }

  // Must be the last step on each path after admission, because it moves the outcome out of the
  // round.
  auto finish = [&]() -> ToolRoundOutcome {
    r.out.notes = std::move(r.user_messages);
    for (auto* list : {&adm.batch, &adm.queue})
      for (auto& c : *list) give_back(c);
    return std::move(r.out);
  };
  // from is the first queued call without an answer: 0 after a cancelled batch, which has answered
  // its own calls, i when call i has not started, and i + 1 when run_sequential has already
  // answered it.
  auto cancelled_from = [&](std::size_t from) {
    answer_rest(r, adm.queue, from, kNotRunCancelled, protocol::ToolStatus::Cancelled);
    r.out.completion_text = cancelled_failure().message;
    r.out.completed = false;
    r.out.stop_code = RoundStop::Cancelled;
    return finish();
  };
  if (!run_batch(r, adm.batch)) return cancelled_from(0);
  for (std::size_t i = 0; i < adm.queue.size(); ++i) {
    auto& c = adm.queue[i];
    emit_tool_activity(r, c.name, c.id, c.args);
    // A cancel that lands while a call is finishing still ends the round as cancelled.
    if (cancel.cancelled()) return cancelled_from(i);
    auto step = run_sequential(r, c);
    if (step == Step::Cancelled) return cancelled_from(i + 1);
    if (step == Step::Stop) {
      // completed without a stop code means the task is done. With a stop code, as stop_for_user
      // sets it, or without completed, the rest are told that the mission waits for the user.
      answer_rest(r, adm.queue, i + 1, r.out.completed && !r.out.stop_code ? kNotRunCompleted : kNotRunWaiting);
      break;
    }
  }
  // Comes after the queue, and is reached also when a call stopped it, but not after a cancel,
  // which has returned above.
  if (ends.completes && has_sandbox_state(ctx.workspace)) run_sandbox_guard(r, ends);
  return finish();
}

}  // namespace varnel::dispatch
