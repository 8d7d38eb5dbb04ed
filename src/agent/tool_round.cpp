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
#include "context/brain_files.hpp"
#include "context/evidence.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
#include "llm/client.hpp"
#include "mission/project_config.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "protocol/arg_record.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/tool_call.hpp"
#include "sandbox/turn_diff.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

bool has(const std::string& s, std::string_view w) { return s.find(w) != std::string::npos; }

const protocol::ToolCall* call_for(const std::vector<protocol::ToolCall>& calls, const std::string& id) {
  for (const auto& c : calls)
    if (c.id == id) return &c;
  return nullptr;
}

// The call's arguments as the dispatch parsed them; the empty object when they did not
// parse.
const json& parsed_args(const protocol::ToolCall& call) {
  static const json none = json::object();
  return call.args.is_null() ? none : call.args;
}

const protocol::ToolTraits* traits_of(const protocol::ToolTable& table, const std::string& name) {
  const auto* e = table.find(name);
  return e ? &e->traits : nullptr;
}

// A call that may change the workspace: a file edit or a shell command.
bool is_mutating(const protocol::ToolTable& table, const std::vector<protocol::ToolCall>& calls) {
  for (const auto& c : calls)
    if (const auto* t = traits_of(table, c.name);
        t && (t->mutates_files || t->time_class == protocol::TimeClass::Shell))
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
  for (const auto& m : history) {
    if (const std::string* id = m.call_id_text()) taken.insert(*id);
    for (const auto& c : m.listed_calls()) taken.insert(c.id ? *c.id : std::string());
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
void append_turn_diff(LoopState& s, const turn::TurnServices& services) {
  if (s.workspace.empty() || !mission::load_project_config(s.workspace).features.turn_diff_v2) return;
  auto diff = sandbox::render_turn_diff(s.task_id);
  if (!diff) return;
  s.messages.push_back(ChatMessage::user("[TURN DIFF]\n" + *diff +
                                         "\nUse this only as attribution for this iteration's mutations. Do not "
                                         "treat it as proof that unrelated workspace dirt was yours."));
  if (services.app)
    services.app->emit(
        platform::events::TurnDiff{.task_id = s.task_id, .iteration = s.iteration, .summary = cut_chars(*diff, 4000)});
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

// What the bookkeeping reads of each message a round adds: the answers, then the
// stages' notes (user messages, whose own status says nothing of what they report).
struct Added {
  protocol::ToolStatus status;
  const std::string* name;     // null: none ("tool")
  const std::string* text;     // null: no text
  const std::string* call_id;  // null: none
};
template <class F>
void each_added(const std::vector<protocol::ToolResult>& results, const std::vector<ChatMessage>& notes, F&& f) {
  for (const auto& r : results) f(Added{r.status, &r.name, r.content_text(), &r.call_id});
  for (const auto& m : notes) f(Added{protocol::ToolStatus::Ok, m.name_text(), m.content_text(), m.call_id_text()});
}

// The range a read's call names; its lines as the call gave them, any whole number.
struct ReadRangeArgs {
  const std::string* path = nullptr;
  const json* start_line = nullptr;
  const json* end_line = nullptr;
};
VARNEL_RECORD(ReadRangeArgs, field("path", &T::path), field("start_line", &T::start_line),
              field("end_line", &T::end_line))

}  // namespace

bool is_failed_direction(protocol::ToolStatus status, const std::string& content) {
  return failed_status(status) || reports_failed_check(content) || reports_failed_build(content);
}

void record_failed_directions(std::vector<std::string>& list, const std::vector<protocol::ToolResult>& results,
                              const std::vector<ChatMessage>& notes) {
  each_added(results, notes, [&](const Added& m) {
    if (!m.text || m.text->empty() || !is_failed_direction(m.status, *m.text)) return;
    const std::string& c = *m.text;
    std::string name = m.name ? *m.name : "tool";
    std::string first = c.substr(0, c.find('\n'));
    std::string entry = name + ": " + std::string(utf8::trim(cut_chars(first, 140)));
    if (std::find(list.begin(), list.end(), entry) != list.end()) return;
    bool full = list.size() >= 25;
    list.push_back(entry);
    if (full) list.erase(list.begin());
  });
}

void update_failure_tracker(FailureTracker& t, const std::vector<protocol::ToolResult>& results,
                            const std::vector<ChatMessage>& notes, const std::vector<protocol::ToolCall>& calls) {
  bool any = false;
  each_added(results, notes, [&](const Added& m) {
    const std::string c = m.text ? *m.text : std::string();
    if (!(failed_status(m.status) || reports_failed_check(c))) return;
    any = true;
    const protocol::ToolCall* call = m.call_id ? call_for(calls, *m.call_id) : nullptr;
    std::string name = m.name ? *m.name : "tool";
    std::string fp;
    if (call) fp = context::tool_call_fingerprint(name, parsed_args(*call)).hash;
    t.signature_counts[name + "|" + fp + "|" + cut_chars(c, 80)] += 1;
    t.consecutive_failures += 1;
  });
  if (!any) t.consecutive_failures = 0;
}

RoundVerdict run_tool_round(LoopState& s, turn::TurnServices& services, protocol::LlmReply reply,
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
  const std::shared_ptr<const protocol::ToolTable> table = s.tool_table ? s.tool_table : services.tool_table;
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
    out = dispatch::execute_tool_calls(typed, services, ctx, cancel, s.tool_failures, deps);
  }
  if (cancel.cancelled()) return {RoundVerdict::Outcome, protocol::TurnOutcome::cancel()};

  record_failed_directions(s.failed_directions, out.results, out.notes);
  update_failure_tracker(s.failure_tracker, out.results, out.notes, typed);
  const auto interval = progress_note_interval(s.task_mode);
  // An accepted completion ends the mission: the model was told the loop stops, so a
  // circuit tripping in the same round must not turn it into a pause.
  auto paused = [&]() -> std::optional<protocol::TurnOutcome> {
    if (out.completed) return std::nullopt;
    return pause_for_followup(services, s.task_id, s.failure_tracker, s.iteration, interval, s.progress_note_index);
  };
  if (auto o = paused()) return {RoundVerdict::Outcome, std::move(*o)};

  std::vector<std::string> newly_read;
  for (const auto& r : out.results) {
    const auto* traits = traits_of(*table, r.name);
    const std::string* c = r.content_text();
    if (!traits || !c) continue;
    if (traits->marks_read && r.status != protocol::ToolStatus::Error && r.status != protocol::ToolStatus::TimedOut) {
      // A read's arguments as the dispatch parsed them.
      const protocol::ToolCall* call = call_for(typed, r.call_id);
      const auto a = call ? protocol::read_arg_record<ReadRangeArgs>(call->args) : ReadRangeArgs{};
      if (a.path) {
        std::string path = *a.path;
        auto num = [](const json* v) -> long long { return v && v->is_number_integer() ? v->get<long long>() : 0; };
        if (s.read_ranges.insert(path + ":" + std::to_string(num(a.start_line)) + "-" + std::to_string(num(a.end_line)))
                .second)
          newly_read.push_back(path);
        s.freeze_paths.erase(path);
      }
    } else if (traits->mutates_files && has(*c, "🛡️")) {
      // The read-before-write notice names the path it froze.
      if (auto p = extract_notice_path(*c)) s.freeze_paths.insert(*p);
    }
  }
  const std::optional<std::string>& completed_node = out.completed_node;
  // The calls join their message now that nothing reads them as the dispatch saw them,
  // without their parsed arguments (the text is the one copy the history keeps); an empty
  // list stays out (strict providers refuse it).
  if (!typed.empty()) {
    protocol::valid_history_arguments(typed);
    s.messages.edit(reply_at, [&](ChatMessage& m) { m.set_calls(std::move(typed)); });
  }
  const bool evidence_grew = s.tool_state.evidence.size() > evidence_before;
  if (evidence_grew || s.read_ranges.size() > ranges_before || mutating)
    s.failure_tracker.no_gain_steps = 0;
  else
    s.failure_tracker.no_gain_steps += 1;
  if (auto o = paused()) return {RoundVerdict::Outcome, std::move(*o)};
  std::optional<ChatMessage> drift = scope_drift_nudge(s, services, newly_read, mutating || evidence_grew);

  if (completed_node) {
    std::string path = context::brain_folder(s.workspace) + "/step_history_" + *completed_node + ".json";
    if (context::write_brain_file(s.workspace, "step_history_" + *completed_node + ".json", s.messages.to_text(2))) {
      log::info("[VR-MicroSession] Archived step history for node '{}' to {}", *completed_node, path);
      mission::save_task_message(services, s.task_id, "system",
                                 "📦 Archived messages for step '" + *completed_node + "' to step history.");
    }
  }
  std::optional<DelegationAnswers> delegated;
  if (!out.delegations.empty()) {
    delegated = await_delegations(services, s.task_id, s.workspace, out, cancel);
    if (!delegated) return {RoundVerdict::Outcome, protocol::TurnOutcome::cancel()};
  }
  // The turn's tool messages (the specialists' answers among them) come first, then the
  // user messages of the stages and of the delegation.
  for (auto& r : out.results) s.messages.push_back(std::move(r).message());
  if (delegated)
    for (auto& m : delegated->tool_messages) s.messages.push_back(std::move(m));
  for (auto& m : out.notes) s.messages.push_back(std::move(m));
  if (delegated)
    for (auto& m : delegated->user_messages) s.messages.push_back(std::move(m));
  // Every call of the reply is answered before the next request, whatever the dispatch returned.
  protocol::repair_tool_pairing(s.messages, s.pairing);
  if (drift) s.messages.push_back(std::move(*drift));
  append_turn_diff(s, services);

  if (out.failure) return {RoundVerdict::Outcome, mission::outcome_of_error(std::move(*out.failure))};
  if (out.stop_code) s.turn_state = turn_state_after(*out.stop_code);
  if (out.completion_text) s.final_text = *out.completion_text;
  s.completed = out.completed;
  if (s.turn_state == TurnState::TreeAwaitingApproval)
    if (auto o = run_tree_approval_gate(s, services, cancel)) return {RoundVerdict::Outcome, std::move(*o)};
  if (s.turn_state == TurnState::WorkspaceQuestion)
    if (auto o = run_workspace_question_gate(s, services, cancel)) return {RoundVerdict::Outcome, std::move(*o)};
  write_turn_record(s.workspace, s.iteration, modified_files_of_iteration(s.tool_state.artifacts, s.iteration));
  s.no_tool_replies = 0;
  if (s.completed) return {RoundVerdict::Completed, {}};
  write_iteration_tracker(s);
  return {RoundVerdict::NextIteration, {}};
}

}  // namespace varnel::agent
