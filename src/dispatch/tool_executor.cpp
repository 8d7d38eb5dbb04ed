// The tool round: pre-stage admission of every call in order, the concurrent read-only
// batch, then the sequential queue. Every call of the turn gets exactly one answer;
// calls a stop leaves unrun are answered "Not run: …", and user messages added by
// stages follow the last tool message, so the next request never holds an unanswered
// tool-call id.
#include "dispatch/tool_executor.hpp"

#include <fstream>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "platform/paths.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/risk_guards.hpp"
#include "tools/page_report.hpp"

namespace varnel::dispatch {
namespace {

using Kind = llm::HookDecision::Kind;

constexpr std::string_view kNotRunCancelled = "Not run: the mission was cancelled before this call started.";
constexpr std::string_view kNotRunCompleted = "Not run: the task was completed earlier in this turn.";
constexpr std::string_view kNotRunWaiting = "Not run: the mission is waiting for the user's answer.";
const std::string kNotRunOverLimit = "Not run: a reply may hold at most " + std::to_string(kMaxCallsPerRound) +
                                     " tool calls; only the first " + std::to_string(kMaxCallsPerRound) +
                                     " were run. Send the remaining calls again in your next reply.";

std::string text_member(const json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return {};
}

struct Admitted {
  std::vector<DeferredCall> batch;
  std::vector<DeferredCall> queue;
};

// Phase B for one call; appends it to the batch or the queue when it is admitted.
void pre_stage(Round& r, const json& call, Admitted& adm) {
  const json fn = call.is_object() && call.contains("function") ? call["function"] : json();
  std::string name = text_member(fn, "name");
  std::string arg_text = fn.is_object() && fn.contains("arguments") && fn["arguments"].is_string()
                             ? fn["arguments"].get<std::string>()
                             : "{}";
  std::string id = text_member(call, "id");
  if (utf8::trim(name).empty()) {
    log::line("[VR-ToolExec] Skipping empty-name tool call id=" + id + " args_len=" + std::to_string(arg_text.size()));
    if (!id.empty()) r.answer(id, "unknown", "Error: incomplete tool call (missing name). Ignore and continue.");
    return;
  }
  if (r.ctx.ask_mode && ask_mode_blocks_tool(name)) {
    r.answer(id, name, "Error: Ask mode is read-only. `" + name +
                           "` is blocked. Switch to Agent to modify files, run shell, or complete the task.");
    r.system("🚫 Ask blocked `" + name + "`");
    return;
  }
  auto parsed = parse_tool_arguments(arg_text);
  if (!parsed) {
    if (name == "write_file")
      r.answer(id, name, "Error: write_file arguments were truncated or invalid JSON (" + parsed.error() +
                             "). The partial body was NOT written.\nDo NOT retry the whole file in one call.\n1. "
                             "write_file a short first chunk (mode=overwrite).\n2. write_file again with mode=append for "
                             "the rest.\n3. Or write a small generator script, then run_shell it (run_shell itself "
                             "rejects commands over 500 characters).");
    else
      r.answer(id, name, "Error: Malformed tool arguments (JSON parse failed: " + parsed.error() +
                             "). DIRECTIVE: Write a Python/Node generator script to create this file instead. Step 1: "
                             "write_file a .py script (small enough for JSON). Step 2: run_shell to execute it. Do NOT "
                             "retry inlining large content.");
    r.system("⚠️ Bad tool call: " + name + " — JSON parse failed (model emitted invalid arguments)");
    return;
  }
  json args = std::move(*parsed);
  if (auto err = required_argument_error(r, name, args)) {
    r.answer(id, name, *err);
    return;
  }
  auto cfg = mission::load_project_config(r.ctx.workspace);
  auto d = llm::run_hooks(r.agent.hooks, llm::HookPhase::Before, r.hook_context(name, args));
  if (d.kind == Kind::Block) {
    r.note("SecurityHook", d.text);
    r.answer(id, name, "BLOCKED: " + d.text);
    return;
  }
  if (d.kind == Kind::Confirm) {
    if (confirm_deny_check(r, id, name, cfg) == Gate::Answered) return;
    adm.queue.push_back({id, name, std::move(args), call, true});
    return;
  }
  if (d.kind == Kind::ReplaceArguments) args = d.arguments;
  if (permission_step(r, id, name, args, cfg) == Gate::Answered) return;
  if (inline_command_limit(r, id, name, args) == Gate::Answered) return;
  if (read_cache_lookup(r, id, name, args) == Gate::Answered) return;
  if (web_search_guards(r, id, name, args) == Gate::Answered) return;
  DeferredCall dc{id, name, std::move(args), call, false};
  (sandbox::is_readonly_tool(name) ? adm.batch : adm.queue).push_back(std::move(dc));
}

// A reply with more calls than a round runs: the rest are answered, so the next request
// holds no unanswered id and the model learns which calls did not happen.
void not_run_over_limit(Round& r, const json& call) {
  const json fn = call.is_object() && call.contains("function") ? call["function"] : json();
  std::string name = text_member(fn, "name"), id = text_member(call, "id");
  if (!id.empty()) r.answer(id, utf8::trim(name).empty() ? "unknown" : name, kNotRunOverLimit);
}

bool ends_mission_step(const std::vector<json>& calls) {
  for (const auto& call : calls) {
    const json fn = call.is_object() && call.contains("function") ? call["function"] : json();
    auto name = text_member(fn, "name");
    if (name == "complete_node" || name == "task_complete") return true;
  }
  return false;
}

bool has_sandbox_state(const std::string& workspace) {
  return !workspace.empty() && std::ifstream(workspace + "/.varnel/sandbox_state.json").good();
}

void answer_rest(Round& r, const std::vector<DeferredCall>& calls, std::size_t from, std::string_view why) {
  for (std::size_t i = from; i < calls.size(); ++i) r.answer(calls[i].id, calls[i].name, std::string(why));
}

// Phase C. False when the mission was cancelled during the batch.
bool run_batch(Round& r, const std::vector<DeferredCall>& batch) {
  if (batch.empty()) return true;
  if (batch.size() >= 2) {
    log::line("[VR-ToolExec] ⚡ Executing " + std::to_string(batch.size()) + " readonly tools in PARALLEL");
    emit_sandbox_focus(r, "thinking", "⚡ Parallel Execution",
                       "Running " + std::to_string(batch.size()) + " read-only tools concurrently...", std::nullopt);
  }
  for (const auto& c : batch) emit_tool_activity(r, c.name, c.id, c.args);
  auto limit = r.timeouts.readonly_call;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::unique_ptr<RunningCall>> running;
  for (const auto& c : batch) running.push_back(start_call(r, c.name, c.args));
  std::vector<std::string> results;
  for (auto& rc : running) {
    auto res = finish_call(r, *rc, deadline, limit, true);
    if (!res) {
      std::vector<RunningCall*> all;
      for (auto& other : running) all.push_back(other.get());
      abandon_calls(r, all);
      answer_rest(r, batch, 0, kNotRunCancelled);
      return false;
    }
    results.push_back(std::move(*res));
  }
  bool stop = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& c = batch[i];
    auto result = count_failure(r, c.name, c.args, std::move(results[i]), false);
    arm_failure_marker(r, result);
    record_mission_tool_log(r, c.name, c.args, result);
    stop = note_write_denied(r, result) || stop;
    deliver_result(r, c.id, c.name, result, false);
    // The journal's web references come from exactly these read-only calls.
    record_learning_reference(r, c, result);
    emit_tool_focus(r, c.name, c.call, result);
    record_file_tool_effects(r, c.name, c.args, result);
  }
  (void)stop;
  return true;
}

std::string inspect_webpage(Round& r, const DeferredCall& c) {
  if (r.state.inspection_budget > 4) {
    r.system("🔎 inspect_webpage budget reached — continue from files.");
    return "BLOCKED: inspect_webpage budget (5) is used for this mission. Do not keep reloading the page. Finish from "
           "files on disk with read_file. Inspection is optional and is not required to call task_complete.";
  }
  ++r.state.inspection_budget;
  std::optional<std::string> url;
  if (c.args.is_object() && c.args.contains("url") && c.args["url"].is_string()) url = c.args["url"].get<std::string>();
  auto token = r.cancel.child();
  platform::OneShot<Result<std::string>> done;
  auto backend = r.tools_owner;
  auto id = "insp_" + r.ctx.task_id + "_" + c.id;
  auto handle = platform::spawn_task("inspect_webpage", token, [=](const platform::CancelToken& t) {
    done.send(backend->inspect_webpage(id, url, t));
  });
  auto got = done.wait(r.timeouts.page_inspection, r.cancel);
  if (!got) token.cancel();
  handle.detach();
  std::string text = !got ? "inspect_webpage failed: page inspection timed out after " +
                                std::to_string(r.timeouts.page_inspection.count() / 1000) + " seconds"
                     : *got ? tools::format_inspect_report(**got).text
                            : "inspect_webpage failed: " + got->error();
  return text;
}

// Phase D for one call.
Step run_sequential(Round& r, const DeferredCall& in) {
  DeferredCall c = in;
  // The agent's control tools act on the mission, not the workspace.
  if (c.name == "task_complete") return run_task_complete(r, c);
  if (is_task_tree_tool(c.name)) return run_task_tree_tool(r, c);
  if (is_flow_tool(c.name)) return run_flow_tool(r, c);
  if (c.name == "delegate_to_agent") {
    delegate_to_agent(r, c);
    return Step::Next;
  }
  auto d = llm::run_hooks(r.agent.hooks, llm::HookPhase::Before, r.hook_context(c.name, c.args));
  if (d.kind == Kind::Block) {
    r.answer(c.id, c.name, "BLOCKED: " + d.text);
    return Step::Next;
  }
  if (d.kind == Kind::Confirm && chat_confirmation(r, c, d.text) == Gate::Answered) return Step::Next;
  if (d.kind == Kind::ReplaceArguments) c.args = d.arguments;
  if (step_guardrails(r, c) == Gate::Answered) return Step::Next;
  r.note(r.ctx.agent_name, "🔧 " + c.name);
  auto cfg = mission::load_project_config(r.ctx.workspace);
  auto pending = record_before_edit(r, c, cfg);
  agents_notice(r, c, cfg);

  if (c.name == "inspect_webpage") {
    auto text = inspect_webpage(r, c);
    r.answer(c.id, c.name, text);
    if (!text.starts_with("BLOCKED")) {
      r.host.save_task_message(r.ctx.task_id, "system", "[inspect_webpage] " + std::string(utf8::take(text, 300)), c.id);
      emit_sandbox_focus(r, "thinking", "🔎 Inspecting page", std::string(utf8::take(text, 500)), std::nullopt);
      classify_output_evidence(r, c.name, c.id, text);
      disarm_failure_marker(r);
    }
    return Step::Next;
  }
  auto verdict = seatbelt_verdict(r, c, cfg);
  r.call_id = c.id;
  auto raw = run_limited(r, c.name, c.args, time_limit_for(r.timeouts, c.name), false);
  if (!raw) {
    r.answer(c.id, c.name, "CANCELLED");
    return Step::Cancelled;
  }
  if (verdict) *raw = sandbox::seatbelt_report(*raw, *verdict);
  if (c.name.starts_with("lsp_")) {
    r.answer(c.id, c.name, condense_tool_output(c.name, *raw, r.ctx.workspace));
    r.host.save_task_message(r.ctx.task_id, "system", "[" + c.name + "] " + std::string(utf8::take(*raw, 300)), c.id);
    return Step::Next;
  }
  emit_turn_diff(r, c, *raw);
  auto result = count_failure(r, c.name, c.args, std::move(*raw), true);
  result = add_project_rules(r, c, std::move(result));
  if (pending) complete_before_edit(r, *pending, result);
  record_patch_outcome(r, c, result, cfg);
  record_media_output(r, c, result);
  result = post_edit_checks(r, c, std::move(result));
  result = post_action_environment_report(r, c, std::move(result));
  if (c.name == "run_shell" && !result.starts_with("Error:")) {
    std::string base = r.ctx.workspace.empty() ? (platform::data_dir() / "workspaces").string() : r.ctx.workspace;
    result = isolate_shell_output(base, r.ctx.task_id, sandbox::arg_text(c.args, "command"), result);
  }
  arm_failure_marker(r, result);
  record_mission_tool_log(r, c.name, c.args, result);
  bool stop = note_write_denied(r, result);
  deliver_result(r, c.id, c.name, result, true);
  record_learning_reference(r, c, result);
  if (!result.starts_with("Error:")) {
    classify_output_evidence(r, c.name, c.id, result);
    disarm_failure_marker(r);
  }
  emit_tool_focus(r, c.name, c.call, result);
  record_file_tool_effects(r, c.name, c.args, result);
  return stop ? Step::Stop : Step::Next;
}

}  // namespace

void Round::answer(const std::string& id, const std::string& name, const std::string& content) {
  out.results.push_back(json{{"role", "tool"}, {"tool_call_id", id}, {"name", name}, {"content", content}});
}

llm::HookContext Round::hook_context(const std::string& name, const json& args) const {
  llm::HookContext h;
  h.task_id = ctx.task_id;
  h.agent_name = ctx.agent_name;
  h.goal = ctx.goal;
  h.tool_name = name;
  h.arguments = args;
  return h;
}

ToolRoundOutcome execute_tool_calls(const std::vector<json>& calls, llm::LlmClient& agent, ToolExecContext& ctx,
                                    const platform::CancelToken& cancel,
                                    FailureCounts& failure_counts, const DispatchDeps& deps) {
  MissionToolState fallback;
  auto tools = deps.tools ? deps.tools : default_tool_backend();
  auto host = deps.host ? deps.host : store_task_host(agent);
  Round r{agent,  ctx,   ctx.state ? *ctx.state : fallback,
          cancel, failure_counts, tools, *host, deps.timeouts, deps.services.value_or(default_control_services())};
  r.host_owner = host;
  if (calls.empty()) return std::move(r.out);

  r.node = host->activate_task_node(ctx.task_id);
  prepare_sandbox_for_turn(r, calls);
  Admitted adm;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i < kMaxCallsPerRound) pre_stage(r, calls[i], adm);
    else not_run_over_limit(r, calls[i]);
  }

  auto finish = [&]() -> ToolRoundOutcome {
    for (auto& m : r.user_messages) r.out.results.push_back(std::move(m));
    return std::move(r.out);
  };
  auto cancelled_from = [&](std::size_t from) {
    answer_rest(r, adm.queue, from, kNotRunCancelled);
    r.out.completion_text = "CANCELLED";
    r.out.completed = false;
    r.out.stop_code = kStopCancelled;
    return finish();
  };
  if (!run_batch(r, adm.batch)) return cancelled_from(0);
  for (std::size_t i = 0; i < adm.queue.size(); ++i) {
    const auto& c = adm.queue[i];
    emit_tool_activity(r, c.name, c.id, c.args);
    // A cancel that lands while a call is finishing still ends the round as cancelled.
    if (cancel.cancelled()) return cancelled_from(i);
    auto step = run_sequential(r, c);
    if (step == Step::Cancelled) return cancelled_from(i + 1);
    if (step == Step::Stop) {
      answer_rest(r, adm.queue, i + 1, r.out.completed && !r.out.stop_code ? kNotRunCompleted : kNotRunWaiting);
      break;
    }
  }
  if (ends_mission_step(calls) && has_sandbox_state(ctx.workspace)) run_sandbox_guard(r, calls);
  return finish();
}

}  // namespace varnel::dispatch
