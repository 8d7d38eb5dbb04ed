#include "agent/tool_round.hpp"

#include <algorithm>
#include <set>

#include "agent/approval_gate.hpp"
#include "agent/delegation_wait.hpp"
#include "agent/loop_support.hpp"
#include "agent/model_step.hpp"
#include "agent/replies.hpp"
#include "agent/scope_drift.hpp"
#include "agent/startup.hpp"
#include "context/evidence.hpp"
#include "core/json_lean.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
#include "llm/client.hpp"
#include "llm/tool_calls.hpp"
#include "mission/project_config.hpp"
#include "mission/run_control.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/tool_call.hpp"
#include "sandbox/turn_diff.hpp"
#include "core/json_depth.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

bool has(const std::string& s, std::string_view w) { return s.find(w) != std::string::npos; }

const json* call_for(const json& calls, const json& result) {
  if (!result.contains("tool_call_id") || !result["tool_call_id"].is_string()) return nullptr;
  for (const auto& c : calls)
    if (c.is_object() && c.value("id", "") == result["tool_call_id"].get<std::string>()) return &c;
  return nullptr;
}

// The call's arguments as an object; nothing when they do not parse.
std::optional<json> call_args(const json* call) {
  if (!call || !call->contains("function")) return std::nullopt;
  const json* a = protocol::wire_arguments(*call);
  if (!a) return json::object();
  if (a->is_object()) return *a;
  if (!a->is_string()) return std::nullopt;
  const auto& text = a->get_ref<const std::string&>();
  if (json_too_deep(text, kJsonDepthLimit)) return std::nullopt;
  auto j = parse_json_lean(text);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string content_of(const json& m) {
  return m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : std::string();
}

const protocol::ToolTraits* traits_of(const protocol::ToolTable& table, const std::string& name) {
  const auto* e = table.find(name);
  return e ? &e->traits : nullptr;
}

// A call that may change the workspace: a file edit or a shell command.
bool is_mutating(const protocol::ToolTable& table, const std::vector<protocol::ToolCall>& calls) {
  for (const auto& c : calls)
    if (const auto* t = traits_of(table, c.name); t && (t->mutates_files || t->time_class == protocol::TimeClass::Shell))
      return true;
  return false;
}

// Gives each call without an id, or with one an earlier call of the reply holds, an id
// no call of the history or of the reply holds ("call_1", "call_2", …).
void name_unnamed_calls(std::vector<protocol::ToolCall>& calls, const protocol::Conversation& history) {
  std::set<std::string> taken, seen;
  bool any = false;
  for (const auto& c : calls) {
    any |= c.id.empty() || !seen.insert(c.id).second;
    taken.insert(c.id);
  }
  if (!any) return;
  auto id_of = [](const json& c) -> std::string {
    return c.is_object() && c.contains("id") && c["id"].is_string() ? c["id"].get<std::string>() : std::string();
  };
  for (const auto& m : history) {
    if (m.tool_call_id && !m.in_rest("tool_call_id")) taken.insert(*m.tool_call_id);
    if (const json* listed = m.calls(); listed && listed->is_array())
      for (const auto& c : *listed) taken.insert(id_of(c));
  }
  seen.clear();
  std::size_t n = 1;
  for (auto& c : calls) {
    if (!c.id.empty() && seen.insert(c.id).second) continue;
    std::string id;
    do id = "call_" + std::to_string(n++);
    while (taken.count(id));
    taken.insert(id);
    c.id = std::move(id);
  }
}

// The loop reads the dispatch's record of the run through its own memory lists.
// The changes this round's receipts attribute, for the model and the front end.
void append_turn_diff(LoopState& s, const turn::TurnServices& client) {
  if (s.workspace.empty() || !mission::load_project_config(s.workspace).features.turn_diff_v2) return;
  auto diff = sandbox::render_turn_diff(s.task_id);
  if (!diff) return;
  s.messages.push_back(ChatMessage::user("[TURN DIFF]\n" + *diff +
                                         "\nUse this only as attribution for this iteration's mutations. Do not "
                                         "treat it as proof that unrelated workspace dirt was yours."));
  if (client.app)
    client.app->emit(platform::events::TurnDiff{.task_id = s.task_id, .iteration = s.iteration, .summary = cut_chars(*diff, 4000)});
}

}  // namespace

namespace {

// A call that failed or that a guard or rule refused; the user's own refusal, a
// cancellation and a call the round never ran are no failed direction.
bool failed_status(protocol::ToolStatus s) {
  return s == protocol::ToolStatus::Error || s == protocol::ToolStatus::TimedOut || s == protocol::ToolStatus::Blocked;
}

// The sandbox stage and the round's failure counter report a failed check inside a
// message whose own status says nothing of it (a user message, a tool's output with
// the counter's note); protocol reads those reports.
using protocol::reports_failed_build;
using protocol::reports_failed_check;

protocol::ToolStatus status_at(const std::vector<protocol::ToolStatus>& statuses, std::size_t i) {
  return i < statuses.size() ? statuses[i] : protocol::ToolStatus::Ok;
}

}  // namespace

bool is_failed_direction(protocol::ToolStatus status, const std::string& content) {
  return failed_status(status) || reports_failed_check(content) || reports_failed_build(content);
}

void record_failed_directions(std::vector<std::string>& list, const json& results,
                              const std::vector<protocol::ToolStatus>& statuses) {
  std::size_t i = 0;
  for (const auto& m : results) {
    const auto status = status_at(statuses, i++);
    std::string c = content_of(m);
    if (c.empty() || !is_failed_direction(status, c)) continue;
    std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "tool";
    std::string first = c.substr(0, c.find('\n'));
    std::string entry = name + ": " + std::string(utf8::trim(cut_chars(first, 140)));
    if (std::find(list.begin(), list.end(), entry) != list.end()) continue;
    bool full = list.size() >= 25;
    list.push_back(entry);
    if (full) list.erase(list.begin());
  }
}

void update_failure_tracker(FailureTracker& t, const json& results, const std::vector<protocol::ToolStatus>& statuses,
                            const json& calls) {
  bool any = false;
  std::size_t i = 0;
  for (const auto& m : results) {
    const auto status = status_at(statuses, i++);
    std::string c = content_of(m);
    if (!(failed_status(status) || reports_failed_check(c))) continue;
    any = true;
    const json* call = call_for(calls, m);
    std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "tool";
    std::string fp;
    if (call) fp = context::tool_call_fingerprint(name, call_args(call).value_or(json::object())).hash;
    t.signature_counts[name + "|" + fp + "|" + cut_chars(c, 80)] += 1;
    t.consecutive_failures += 1;
  }
  if (!any) t.consecutive_failures = 0;
}

RoundVerdict run_tool_round(LoopState& s, turn::TurnServices& client, protocol::LlmReply reply,
                            const platform::CancelToken& cancel) {
  // The dispatch reads the reply's calls in place; after it they move into the history,
  // never copied, since arguments can be megabytes.
  std::vector<protocol::ToolCall>& typed = reply.tool_calls;
  auto message = ChatMessage::assistant(std::move(reply.text));
  name_unnamed_calls(typed, s.messages);
  const std::size_t reply_at = s.messages.size();
  s.messages.push_back(std::move(message));
  const std::size_t evidence_before = s.tool_state.evidence.size();
  const std::size_t ranges_before = s.read_ranges.size();
  // The run's table when it has tools of its own (its MCP servers'), else the process's.
  const std::shared_ptr<const protocol::ToolTable> table =
      s.tool_table ? s.tool_table : client.tool_table;
  const bool mutating = is_mutating(*table, typed);

  dispatch::ToolExecContext ctx;
  ctx.task_id = s.task_id;
  ctx.workspace = s.workspace;
  ctx.agent_name = s.agent.name;
  ctx.goal = s.goal;
  ctx.task_mode = task_mode_name(s.task_mode);
  ctx.iteration = s.iteration;
  ctx.careful = s.safe_runtime;
  ctx.verify = s.verify;
  ctx.vision_capable = s.vision;
  ctx.ask_mode = s.ask_mode;
  ctx.offered_tools = s.tools.names();
  ctx.state = &s.tool_state;
  dispatch::ToolRoundOutcome out;
  if (!typed.empty()) {
    dispatch::DispatchDeps deps;
    deps.tools = s.services->tools;
    deps.hooks = s.services->hooks;
    deps.services = s.services->controls;
    deps.table = table;
    out = dispatch::execute_tool_calls(typed, client, ctx, cancel, s.tool_failures, deps);
  }
  json calls = llm::tool_calls_json(std::move(typed));
  if (cancel.cancelled()) return {RoundVerdict::Outcome, protocol::TurnOutcome::cancel()};

  const json results(out.results);
  record_failed_directions(s.failed_directions, results, out.statuses);
  update_failure_tracker(s.failure_tracker, results, out.statuses, calls);
  const auto interval = progress_note_interval(s.task_mode);
  // An accepted completion ends the mission: the model was told the loop stops, so a
  // circuit tripping in the same round must not turn it into a pause.
  auto paused = [&]() -> std::optional<protocol::TurnOutcome> {
    if (out.completed) return std::nullopt;
    return pause_for_followup(client, s.task_id, s.failure_tracker, s.iteration, interval, s.progress_note_index);
  };
  if (auto o = paused()) return {RoundVerdict::Outcome, std::move(*o)};

  std::vector<std::string> newly_read;
  for (std::size_t i = 0; i < out.results.size(); ++i) {
    const json& m = out.results[i];
    if (!protocol::has_role(m, "tool")) continue;
    const auto* traits = traits_of(*table, m.value("name", ""));
    if (!traits) continue;
    std::string c = content_of(m);
    if (!m.contains("content") || !m["content"].is_string()) continue;
    const auto status = i < out.statuses.size() ? out.statuses[i] : protocol::ToolStatus::Ok;
    if (traits->marks_read && status != protocol::ToolStatus::Error && status != protocol::ToolStatus::TimedOut) {
      // Only a read's arguments are parsed again: an edit's may be megabytes.
      const json* call = call_for(calls, m);
      auto args = call ? call_args(call) : std::nullopt;
      if (args && args->contains("path") && (*args)["path"].is_string()) {
        std::string path = (*args)["path"];
        auto num = [&](const char* k) -> long long {
          return args->contains(k) && (*args)[k].is_number_integer() ? (*args)[k].get<long long>() : 0;
        };
        if (s.read_ranges.insert(path + ":" + std::to_string(num("start_line")) + "-" + std::to_string(num("end_line")))
                .second)
          newly_read.push_back(path);
        s.freeze_paths.erase(path);
      }
    } else if (traits->mutates_files && has(c, "🛡️")) {
      // The read-before-write notice names the path it froze.
      if (auto p = extract_notice_path(c)) s.freeze_paths.insert(*p);
    }
  }
  const std::optional<std::string>& completed_node = out.completed_node;
  // The calls join their message now that nothing reads them as the dispatch saw them;
  // an empty list stays out (strict providers refuse it).
  if (!calls.empty()) {
    valid_history_arguments(calls);
    s.messages.edit(reply_at, [&](ChatMessage& m) { m.set_calls(std::move(calls)); });
  }
  const bool evidence_grew = s.tool_state.evidence.size() > evidence_before;
  if (evidence_grew || s.read_ranges.size() > ranges_before || mutating)
    s.failure_tracker.no_gain_steps = 0;
  else
    s.failure_tracker.no_gain_steps += 1;
  if (auto o = paused()) return {RoundVerdict::Outcome, std::move(*o)};
  std::optional<ChatMessage> drift = scope_drift_nudge(s, client, newly_read, mutating || evidence_grew);

  if (completed_node) {
    std::string path = brain_dir(s.workspace) + "/step_history_" + *completed_node + ".json";
    if (write_text_file(path, s.messages.to_json().dump(2, ' ', false, json::error_handler_t::replace))) {
      log::info("[VR-MicroSession] Archived step history for node '{}' to {}", *completed_node, path);
      save_task_message(client, s.task_id, "system",
                        "📦 Archived messages for step '" + *completed_node + "' to step history.");
    }
  }
  std::optional<DelegationAnswers> delegated;
  if (!out.delegations.empty()) {
    delegated = await_delegations(client, s.task_id, s.workspace, out, cancel);
    if (!delegated) return {RoundVerdict::Outcome, protocol::TurnOutcome::cancel()};
  }
  // The turn's tool messages (the specialists' answers among them) come first, then the
  // user messages of the stages and of the delegation.
  std::vector<ChatMessage> trailing;
  for (const auto& r : results)
    if (auto m = ChatMessage::from_json(r))
      (m->has_role("tool") ? s.messages.push_back(std::move(*m)) : trailing.push_back(std::move(*m)));
  if (delegated)
    for (auto& m : delegated->tool_messages) s.messages.push_back(std::move(m));
  for (auto& m : trailing) s.messages.push_back(std::move(m));
  if (delegated)
    for (auto& m : delegated->user_messages) s.messages.push_back(std::move(m));
  // Every call of the reply is answered before the next request, whatever the dispatch returned.
  repair_tool_pairing(s.messages, s.pairing);
  if (drift) s.messages.push_back(std::move(*drift));
  append_turn_diff(s, client);

  if (out.failure) return {RoundVerdict::Outcome, mission::outcome_of_error(std::move(*out.failure))};
  if (out.stop_code) s.turn_state = static_cast<std::uint8_t>(*out.stop_code);
  if (out.completion_text) s.final_text = *out.completion_text;
  s.completed = out.completed;
  if (s.turn_state == kTurnTreeAwaitingApproval)
    if (auto o = run_tree_approval_gate(s, client, cancel)) return {RoundVerdict::Outcome, std::move(*o)};
  write_turn_record(s.workspace, s.iteration, modified_files_of_iteration(s.tool_state.artifacts, s.iteration));
  s.no_tool_replies = 0;
  if (s.completed) return {RoundVerdict::Completed, {}};
  write_iteration_tracker(s);
  return {RoundVerdict::NextIteration, {}};
}

}  // namespace varnel::agent
