#include "agent/tool_round.hpp"

#include <algorithm>

#include "agent/approval_gate.hpp"
#include "agent/delegation_wait.hpp"
#include "agent/loop_support.hpp"
#include "agent/model_step.hpp"
#include "agent/replies.hpp"
#include "agent/startup.hpp"
#include "context/evidence.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
#include "dispatch/wire_calls.hpp"
#include "llm/client.hpp"
#include "llm/tool_calls.hpp"
#include "mission/project_config.hpp"
#include "mission/run_control.hpp"
#include "platform/events.hpp"
#include "sandbox/turn_diff.hpp"

namespace varnel::agent {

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
  const auto& f = (*call)["function"];
  if (!f.is_object() || !f.contains("arguments")) return json::object();
  if (f["arguments"].is_object()) return f["arguments"];
  if (!f["arguments"].is_string()) return std::nullopt;
  auto j = json::parse(f["arguments"].get<std::string>(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string content_of(const json& m) {
  return m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : std::string();
}

bool is_mutating(const json& calls) {
  for (const auto& c : calls) {
    std::string n = c.contains("function") && c["function"].is_object() ? c["function"].value("name", "") : "";
    if (n == "edit_file" || n == "run_shell" || n == "write_file" || n == "apply_patch" || n == "multi_edit_file")
      return true;
  }
  return false;
}

// The loop reads the dispatch's record of the run through its own memory lists.
void sync_memory(MissionMemory& memory, const dispatch::MissionToolState& state) {
  memory.artifacts = state.artifacts;
  memory.evidence = state.evidence;
  memory.files_read.clear();
  for (const auto& [path, r] : state.read_cache)
    memory.files_read.push_back({path, {static_cast<std::size_t>(r.line_count), static_cast<std::size_t>(r.byte_count), r.iteration}});
}

// The changes this round's receipts attribute, for the model and the front end.
void append_turn_diff(LoopState& s, const llm::LlmClient& client) {
  if (s.workspace.empty() || !mission::load_project_config(s.workspace).features.turn_diff_v2) return;
  auto diff = sandbox::render_turn_diff(s.task_id);
  if (!diff) return;
  s.messages.push_back(json{{"role", "user"},
                            {"content", "[TURN DIFF]\n" + *diff +
                                            "\nUse this only as attribution for this iteration's mutations. Do not "
                                            "treat it as proof that unrelated workspace dirt was yours."}});
  if (client.app)
    client.app->emit("turn-diff", ojson{{"task_id", s.task_id}, {"iteration", s.iteration}, {"summary", cut_chars(*diff, 4000)}});
}

}  // namespace

bool is_failed_direction(const std::string& content) {
  return content.starts_with("Error:") || has(content, "BLOCKED") || has(content, "verification failed") ||
         has(content, "Sandbox build/test failed") || (has(content, "failed ") && has(content, " times"));
}

void record_failed_directions(std::vector<std::string>& list, const json& results) {
  for (const auto& m : results) {
    std::string c = content_of(m);
    if (c.empty() || !is_failed_direction(c)) continue;
    std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "tool";
    std::string first = c.substr(0, c.find('\n'));
    std::string entry = name + ": " + std::string(utf8::trim(cut_chars(first, 140)));
    if (std::find(list.begin(), list.end(), entry) != list.end()) continue;
    bool full = list.size() >= 25;
    list.push_back(entry);
    if (full) list.erase(list.begin());
  }
}

void update_failure_tracker(FailureTracker& t, const json& results, const json& calls) {
  bool any = false;
  for (const auto& m : results) {
    std::string c = content_of(m);
    if (!(c.starts_with("Error:") || has(c, "BLOCKED") || has(c, "verification failed"))) continue;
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

RoundVerdict run_tool_round(LoopState& s, llm::LlmClient& client, protocol::LlmReply reply,
                            const platform::CancelToken& cancel) {
  // The calls go to the dispatch and, after it, into the history: moved out of the
  // reply rather than copied, since arguments can be megabytes.
  json calls = llm::tool_calls_json(std::move(reply.tool_calls));
  json message = {{"role", "assistant"}, {"content", std::move(reply.text)}};
  name_unnamed_calls(calls, s.messages);
  const std::size_t reply_at = s.messages.size();
  s.messages.push_back(std::move(message));
  const std::size_t evidence_before = s.memory.evidence.size();
  const std::size_t ranges_before = s.read_ranges.size();
  const bool mutating = is_mutating(calls);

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
  ctx.offered_tools.emplace();
  for (const auto& t : s.tools)
    if (t.contains("function") && t["function"].is_object() && t["function"].contains("name") &&
        t["function"]["name"].is_string())
      ctx.offered_tools->push_back(t["function"]["name"].get<std::string>());
  ctx.state = &s.tool_state;
  dispatch::ToolRoundOutcome out;
  if (!calls.empty()) {
    dispatch::DispatchDeps deps;
    deps.tools = dispatch::default_tool_backend();
    // The argument texts move to the typed calls and back: nothing copies them.
    auto typed = dispatch::take_wire_calls(calls);
    out = dispatch::execute_tool_calls(typed, client, ctx, cancel, s.tool_failures, deps);
    dispatch::restore_wire_arguments(calls, typed);
  }
  sync_memory(s.memory, s.tool_state);
  if (cancel.cancelled()) return {RoundVerdict::Outcome, protocol::TurnOutcome::cancel()};

  const json results(out.results);
  record_failed_directions(s.failed_directions, results);
  update_failure_tracker(s.failure_tracker, results, calls);
  const auto interval = progress_note_interval(s.task_mode);
  if (auto o = pause_for_followup(client, s.task_id, s.failure_tracker, s.iteration, interval, s.progress_note_index))
    return {RoundVerdict::Outcome, std::move(*o)};

  std::vector<std::string> newly_read;
  std::optional<std::string> completed_node;
  for (const auto& m : results) {
    if (m.value("role", "") != "tool") continue;
    std::string name = m.value("name", "");
    std::string c = content_of(m);
    if (!m.contains("content") || !m["content"].is_string()) continue;
    const json* call = call_for(calls, m);
    auto args = call ? call_args(call) : std::nullopt;
    if (name == "read_file" && !c.starts_with("Error")) {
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
    } else if ((name == "edit_file" || name == "write_file" || name == "apply_patch" || name == "multi_edit_file") &&
               has(c, "🛡️")) {
      if (auto p = extract_notice_path(c)) s.freeze_paths.insert(*p);
    } else if (name == "complete_node" && has(c, "marked completed")) {
      if (args && args->contains("node_id") && (*args)["node_id"].is_string()) completed_node = (*args)["node_id"];
    }
  }
  // The calls join their message now that nothing reads them as the dispatch saw them;
  // an empty list stays out (strict providers refuse it).
  if (!calls.empty()) {
    valid_history_arguments(calls);
    s.messages[reply_at]["tool_calls"] = std::move(calls);
  }
  const bool evidence_grew = s.memory.evidence.size() > evidence_before;
  if (evidence_grew || s.read_ranges.size() > ranges_before || mutating)
    s.failure_tracker.no_gain_steps = 0;
  else
    s.failure_tracker.no_gain_steps += 1;
  if (auto o = pause_for_followup(client, s.task_id, s.failure_tracker, s.iteration, interval, s.progress_note_index))
    return {RoundVerdict::Outcome, std::move(*o)};

  if (completed_node) {
    std::string path = brain_dir(s.workspace) + "/step_history_" + *completed_node + ".json";
    if (write_text_file(path, s.messages.dump(2, ' ', false, json::error_handler_t::replace))) {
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
  std::vector<json> trailing;
  for (const auto& m : results) (m.value("role", "") == "tool" ? s.messages.push_back(m) : trailing.push_back(m));
  if (delegated)
    for (auto& m : delegated->tool_messages) s.messages.push_back(std::move(m));
  for (auto& m : trailing) s.messages.push_back(std::move(m));
  if (delegated)
    for (auto& m : delegated->user_messages) s.messages.push_back(std::move(m));
  // Every call of the reply is answered before the next request, whatever the dispatch returned.
  repair_tool_pairing(s.messages);
  append_turn_diff(s, client);

  if (out.failure) return {RoundVerdict::Outcome, mission::outcome_of_error(std::move(*out.failure))};
  if (out.stop_code) s.turn_state = static_cast<std::uint8_t>(*out.stop_code);
  if (out.completion_text) s.final_text = *out.completion_text;
  s.completed = out.completed;
  if (s.turn_state == kTurnTreeAwaitingApproval)
    if (auto o = run_tree_approval_gate(s, client, cancel)) return {RoundVerdict::Outcome, std::move(*o)};
  write_turn_record(s.workspace, s.iteration, modified_files_of_iteration(s.memory.artifacts, s.iteration));
  s.no_tool_replies = 0;
  if (s.completed) return {RoundVerdict::Completed, {}};
  write_iteration_tracker(s);
  return {RoundVerdict::NextIteration, {}};
}

}  // namespace varnel::agent
