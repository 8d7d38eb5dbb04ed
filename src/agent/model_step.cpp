/*
 * Takes the loop through one model call, from fresh settings to a verdict. In each iteration the
 * loop calls refresh_task_settings, prepare_call_context and call_model in this order: the first
 * brings LoopState up to date with the database, the second shapes the messages, the third sends
 * them and turns the reply or error into a ModelVerdict. LoopState carries what must last between
 * rounds, such as kept reads, retry counters and the id of the last user message fed in. The text
 * helpers sort errors by their wording, and reactive_compaction cuts the conversation after the
 * model refused it as too long.
 */
#include "agent/model_step.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/same_document.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "mcp/servers.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/tool_call.hpp"
#include "store/db_state.hpp"
#include "store/key_rows.hpp"
#include "store/messages.hpp"
#include "store/task_lookups.hpp"
#include "store/token_usage.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

std::string lower(std::string_view s) { return utf8::to_lower(s); }

}  // namespace

// Sorts an error by words found in its text, and the first group that matches wins, so the order
// of the tests is part of the result. Matching is done on a lower-case copy; the message kept for
// the user has its original case.
LlmErrorClass classify_llm_error(std::string_view text) {
  LlmErrorClass c;
  std::string t = lower(text);
  // Own cancels arrive as the failure's kind; a text saying so comes from a server.
  if (llm::failure_of_error(std::string(text)).cancelled()) {
    c.kind = LlmErrorClass::Cancelled;
    return c;
  }
  // Must come before the status numbers, which are searched anywhere in the text: "maximum context
  // is 16500 tokens" contains "500" and would otherwise count as a server error.
  if (contains_any(t, {"context_length", "too many tokens", "maximum context", "prompt is too long"})) {
    c.kind = LlmErrorClass::ContextOverflow;
    return c;
  }
  // Set only from here on; the cancelled and overflow classes above return without a message, and
  // their notices don't use one.
  c.message = std::string(text);
  if (contains_any(t, {"429", "rate limit", "too many requests"})) {
    c.status = 429;
    c.retryable = true;
    return c;
  }
  if (contains_any(t, {"502", "503", "500"})) {
    // With several codes in one text the order here decides: one that holds both "503" and "500"
    // gives 503.
    c.status = t.find("502") != std::string::npos ? 502 : t.find("503") != std::string::npos ? 503 : 500;
    c.retryable = true;
    return c;
  }
  // Reached only without a status code in the text, so "503 upstream timeout" stays a server error
  // and does not become a network one.
  if (contains_any(t, {"connection reset", "broken pipe", "timed out", "timeout", "eof", "connection closed", "curl",
                       "h2 protocol", "error sending", "connection error", "dns error", "connection refused",
                       "error decoding", "incomplete"})) {
    c.kind = LlmErrorClass::Network;
    return c;
  }
  // No group matched: the result carries the text, with the struct's defaults for everything else.
  return c;
}

std::string llm_error_notice(const LlmErrorClass& c) {
  switch (c.kind) {
    case LlmErrorClass::Api:
      if (c.status == 429) return "API rate limited — retrying shortly...";
      if (c.status >= 500) return "Server error (" + std::to_string(c.status) + ") — retrying...";
      return "LLM error: " + std::string(utf8::take(c.message, 200));
    case LlmErrorClass::ContextOverflow:
      return "Conversation is too long — compressing context automatically...";
    case LlmErrorClass::ToolFailed:
      return "Tool " + c.name + " failed: " + std::string(utf8::take(c.message, 200));
    case LlmErrorClass::PermissionDenied:
      return "User denied permission for " + c.name;
    case LlmErrorClass::Network:
      return "Network issue: " + std::string(utf8::take(c.message, 100));
    case LlmErrorClass::ModelNotFound:
      return "Model " + c.name + " not found or not configured";
    case LlmErrorClass::Database:
      return "Database error: " + c.message;
    case LlmErrorClass::Cancelled:
      return "Task cancelled";
  }
  // Each case above returns; this line answers for a value outside the cases and gives an empty
  // notice.
  return {};
}

// call_model asks this before classify_llm_error, because the two lists overlap: "stream timeout"
// also contains "timeout" and would be classed there as a network error, which has other retry
// rules.
bool is_transient_stream_error(std::string_view text) {
  return contains_any(lower(text),
                      {"chunk error", "stream timeout", "stream deadline", "empty response", "stream interrupted"});
}

// Compares whole words, split at blanks and at + , / ; so "chat+vision" allows images while
// "television" does not. Hyphens and underscores don't split, which keeps "image-url" and
// "image_url" in one piece.
bool capability_allows_vision(std::string_view capability) {
  std::string t = lower(capability);
  std::string word;
  auto is_vision = [](const std::string& w) {
    return w == "vision" || w == "image_url" || w == "image-url" || w == "multimodal" || w == "image_input" ||
           w == "image-input";
  };
  std::size_t pos = 0;
  while (pos <= t.size()) {
    // One step past the end a blank is made up, so the last word is tested like the others: in
    // "chat+vision" the word "vision" is only complete there. The step also moves pos beyond the
    // size, which ends the loop, even for an empty text.
    char32_t c = pos < t.size() ? utf8::decode(t, pos) : (++pos, U' ');
    if (utf8::is_whitespace(c) || c == U'+' || c == U',' || c == U'/' || c == U';') {
      if (is_vision(word)) return true;
      word.clear();
    } else {
      utf8::append(word, c);
    }
  }
  return false;
}

void record_turn_usage(const turn::TurnServices& services, const std::string& task_id, std::int32_t turn,
                       std::optional<std::int64_t> preferred, const protocol::TokenUsage& u) {
  // Shares the round's commit; the event goes out once the row is durable, in its place
  // in the round's event order. The keys are chosen on the commit's connection, after the
  // reply's charge queued before this row: read sooner, they would commit the charge on
  // its own.
  services.db.write_held(
      services.round,
      [task_id, turn, preferred, u](store::Connection& conn) {
        auto candidates = llm::select_chat_keys_for_call(conn, preferred);
        // No usable key leaves the model name empty; the usage row is written all the same.
        const std::string model = candidates.empty() ? std::string() : candidates.front().model;
        (void)store::record_turn_tokens(conn, task_id, turn, u.prompt_tokens, u.completion_tokens, u.total_tokens,
                                        u.cost, model);
        return true;
      },
      [app = services.app ? services.app->direct() : nullptr, task_id, turn, u] {
        if (app)
          app->emit(platform::events::TokenUsage{task_id, turn, u.prompt_tokens, u.completion_tokens, u.total_tokens,
                                                 u.cost});
      });
  // Affects the log only: a reply that reports no tokens is still recorded and announced above.
  if (u.total_tokens >= 1)
    log::info("[VR-Usage] Turn {} — prompt={} completion={} total={} cost=${:.6f}", turn, u.prompt_tokens,
              u.completion_tokens, u.total_tokens, u.cost);
}

// Keeps the first message and about the last five, with a note between them. For 10 messages the
// cut starts at index 5; if message 5 is a tool answer and 4 its assistant call, the cut moves to
// 4, so 6 are kept, messages 1 to 3 are counted as summarized, and the new size is 8. The note
// gives only the counts, so what the dropped messages said is gone.
std::size_t reactive_compaction(std::vector<ChatMessage>& messages) {
  const std::size_t n = messages.size();
  if (n == 0) return 0;
  std::size_t k = std::min<std::size_t>(n - 1, 5);
  std::size_t start = n - k;
  // A kept tool answer needs its assistant call: extend the cut back to it.
  while (start > 1 && start < n && messages[start].has_role("tool")) {
    --start;
  }
  // Still orphaned (its assistant was the first message): drop the leading answers.
  while (start < n && messages[start].has_role("tool")) ++start;
  // Counted anew, since either loop above may have moved the start.
  k = n - start;
  std::vector<ChatMessage> out;
  out.reserve(k + 2);
  // The old messages are moved out one by one, so the role tests above have to be finished by now.
  out.push_back(std::move(messages[0]));
  std::size_t summarized = n > k + 1 ? n - (k + 1) : 0;
  out.push_back(ChatMessage::user("[Context compacted: " + std::to_string(summarized) +
                                  " earlier messages summarized. " + std::to_string(k) + " recent preserved.]"));
  for (std::size_t i = start; i < n; ++i) out.push_back(std::move(messages[i]));
  messages = std::move(out);
  return messages.size();
}

}  // namespace varnel::agent

// ---- the call step ------------------------------------------------------------------

#include "agent/compaction_step.hpp"
#include "agent/context_prompt.hpp"
#include "agent/loop_support.hpp"
#include "context/read_pruning.hpp"
#include "agent/replies.hpp"
#include "agent/startup.hpp"
#include "agent/turn_guards.hpp"
#include "llm/senders.hpp"
#include "llm/wire.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "store/task_goals.hpp"
#include "store/task_nodes.hpp"

namespace varnel::agent {

void refresh_task_settings(LoopState& s, const turn::TurnServices& services) {
  // One set of stamps serves the whole round. A kept read is reused while the stamp of its table
  // group is unchanged, and a write to that group makes the next round read again.
  s.kept.stamps = services.db.write_stamps();
  if (auto* kept = services.model.reads_on(services.db)) kept->begin_with(s.kept.stamps);
  const store::TaskSettings* task =
      s.kept.settings.get(s.kept.of(store::TableGroup::Tasks), [&]() -> std::optional<store::TaskSettings> {
        auto g = lock_db_for_loop(services.db);
        if (!g) return std::nullopt;
        return store::get_task_settings(g->conn(), s.task_id);
      });
  // Without settings, for instance when the database could not be locked, the run goes on with
  // those of the last round.
  if (!task) return;
  // When both goals are empty the ones the run already has stay; otherwise both are replaced
  // together.
  if (!task->goal.empty() || !task->original_goal.empty()) {
    s.goal = task->goal;
    s.original_goal = task->original_goal;
  }
  const TaskMode mode = parse_task_mode(task->mode);
  const std::optional<std::int64_t> key = task->preferred_key;
  const bool ask = is_ask_interaction(task->interaction_mode);
  // Compared with the run's own state, so the message is saved once for each switch and not in
  // every round.
  if (mode != s.task_mode) {
    apply_mode_flags(s, mode);
    mission::save_task_message(services, s.task_id, "system",
                               "⚙️ Task mode switched to " + std::string(task_mode_name(mode)) + ".");
  }
  if (ask != s.ask_mode) {
    note_ask_mode_switch(services, s.task_id, ask);
    s.ask_mode = ask;
    // The tool list depends on the mode, so a switch chooses it anew. MCP tools are then added
    // only on leaving ask mode, and only for a deliverable other than a code change.
    s.tools = choose_tool_profile(ask, s.deliverable_kind, s.agent, services.tool_table);
    if (!ask && s.deliverable_kind != context::DeliverableKind::CodeChange && services.mcp_servers)
      s.tools.edit([&](json& list) { mcp::offer_mcp_tools(*services.mcp_servers, list); });
  }
  // The comparison covers the empty state too: clearing the preferred key counts as a switch, just
  // as setting another one does.
  if (key != s.preferred_key_id) {
    s.preferred_key_id = key;
    mission::save_task_message(services, s.task_id, "system", "🔀 Primary model switched for this task.");
  }
}

void prepare_call_context(LoopState& s, const turn::TurnServices& services) {
  // The read below returns an optional within an optional: the outer one is empty when the
  // database could not be locked, the inner one when the task has no step to work on. Both leave
  // node empty here, and the anchor then says "(no active step)".
  std::optional<store::ActiveNode> node;
  // Kept while the plan's rows stand: marking a pending node active is a write, so the
  // next round reads it again and finds it active.
  if (const auto* kept = s.kept.node.get(s.kept.of(store::TableGroup::TaskNodes),
                                         [&]() -> std::optional<std::optional<store::ActiveNode>> {
                                           auto g = lock_db_for_loop(services.db);
                                           if (!g) return std::nullopt;
                                           return store::activate_task_node(g->conn(), s.task_id);
                                         }))
    node = *kept;
  // Set before the pruning, which is given the active step's files.
  s.active_files_json = node ? node->files_json : std::nullopt;
  const std::shared_ptr<const protocol::ToolTable> tools = s.tool_table ? s.tool_table : services.tool_table;
  context::prune_read_file_results(s.messages, s.active_files_json, s.reads, *tools);
  const auto anchor = [](const ChatMessage& m) {
    const std::string* content = m.content_text();
    return m.has_role("user") && content && content->starts_with("[ENVIRONMENT_ANCHOR]");
  };
  // In place, so the other messages keep their place's facts, and only from where an
  // anchor can be.
  s.messages.erase_if(anchor, s.messages.unchanged_before(s.anchor_free));
  // Cuts for the anchor only: a goal of exactly 200 characters stays whole, one of 250 becomes its
  // first 200 and "…", and s.goal keeps its full text.
  std::string goal = utf8::count(s.goal) > 200 ? cut_chars(s.goal, 200) + "…" : s.goal;
  s.messages.push_back(ChatMessage::user("[ENVIRONMENT_ANCHOR]\nWORKSPACE: " + std::string(utf8::trim(s.workspace)) +
                                         "\nGOAL: " + goal +
                                         "\nACTIVE STEP: " + (node ? node->label : std::string("(no active step)"))));
  // The mark ends just before the anchor just added, so the next round's search starts at that
  // anchor and does not go through the older messages.
  s.anchor_free = s.messages.mark_before(s.messages.size() - 1);
  s.vision = false;
  if (s.preferred_key_id) {
    // The kept value belongs to one key, and the stamp of the key table doesn't change when the
    // task merely picks another key, so the change of key has to drop it here.
    if (s.kept.capability_of != s.preferred_key_id) s.kept.capability.reset();
    s.kept.capability_of = s.preferred_key_id;
    if (const auto* cap = s.kept.capability.get(s.kept.of(store::TableGroup::Keys),
                                                [&]() -> std::optional<std::optional<std::string>> {
                                                  auto g = lock_db_for_loop(services.db);
                                                  if (!g) return std::nullopt;
                                                  auto c = store::find_key_capability(g->conn(), *s.preferred_key_id);
                                                  // A key without a known capability is still a
                                                  // successful read and is kept as such; it counts as
                                                  // "chat" below, which means no images.
                                                  return c ? *c : std::optional<std::string>{};
                                                }))
      s.vision = capability_allows_vision(*cap ? **cap : std::string("chat"));
  }
  std::optional<GuardNode> guard_node;
  if (node) guard_node = GuardNode{node->id, node->label, node->description};
  apply_turn_guards(s, services, guard_node);
  flatten_older_multimodal(s.messages, s.flat);
  check_context_budget(s, services);
  std::optional<std::string> feedback;
  if (auto g = lock_db_for_loop(services.db)) {
    // A task keeps its conversation for good: the one read at the start serves.
    std::string convo = s.conversation_id;
    if (convo.empty()) convo = store::get_task_conversation(g->conn(), s.task_id).value_or("");
    if (!convo.empty()) {
      auto latest = store::newest_user_message(g->conn(), convo);
      // Ids mark what was already fed: with the mark at 40, a newest message 42 is fed and the
      // mark becomes 42, so the next round finds 42 > 42 false and doesn't repeat it. An empty
      // message does not move the mark.
      if (latest && latest->first > s.user_feedback_id && !latest->second.empty()) {
        s.user_feedback_id = latest->first;
        feedback = std::move(latest->second);
      }
    }
  }
  // call_model looks for this exact prefix to learn whether the feedback outlived a compaction;
  // change it in both places.
  if (feedback) s.messages.push_back(ChatMessage::user("[USER FEEDBACK]: " + *feedback));
  if (auto prefs = node_preferences_message(services, s)) s.messages.push_back(std::move(*prefs));
}

// Makes one request and reports a reply, a wish to retry, or the run's outcome. Errors are tried
// in order: cancel, broken stream, pause for the user, then the classes of classify_llm_error. The
// turn number rises with each attempt, including those whose iteration is taken back.
ModelVerdict call_model(LoopState& s, const turn::TurnServices& services, const platform::CancelToken& cancel) {
  ++s.turn;
  const std::uint64_t tokens = compact_before_call(s, services);
  log::info("[VR] === iteration {} === messages={} tokens≈{}", s.iteration, s.messages.size(), tokens);
  mission::emit_task_update(services, s.task_id, std::nullopt, "running", "Agent working...", std::nullopt);
  mission::emit_sandbox_focus(services.app.get(), "thinking", "🧠 Working...",
                              "Analyzing and planning next action...", std::nullopt);
  // The compaction above takes time of its own, so the token is tested again before a request is
  // sent.
  if (cancel.cancelled()) return {ModelVerdict::Outcome, {}, protocol::TurnOutcome::cancel()};
  // Done last before sending, after the steps that may have removed or rewritten messages, so that
  // tool calls and their answers match in what the model gets.
  protocol::repair_tool_pairing(s.messages, s.pairing);
  const llm::ToolsText* tools = nullptr;
  if (!s.call_tools.empty()) {
    // The tools' text is made again only when there is none yet, or when the list was written and
    // really differs. The flag spares the full comparison in rounds that left the list alone.
    if (!s.sent_tools_text || (s.call_tools_written && !same_document(s.sent_tools, s.call_tools))) {
      s.sent_tools_text = std::make_shared<const llm::ToolsText>(llm::ToolsText::of(s.call_tools));
      // This copy is what the next comparison uses, so it must be replaced together with the text.
      s.sent_tools = s.call_tools;
    }
    s.call_tools_written = false;
    tools = s.sent_tools_text.get();
  }
  auto reply = llm::ask_model(
      services.model, s.messages, tools, llm::StreamedReply{turn::stream_target(services, s.task_id)},
      {.preferred = s.preferred_key_id, .cancel = &cancel, .forced_tool = tools ? s.forced_tool : std::nullopt});
  if (reply) {
    // Both counters count failures since the last good reply, so a success resets them.
    s.stream_failures = 0;
    s.network_retries = 0;
    record_turn_usage(services, s.task_id, s.turn, s.preferred_key_id, reply->usage);
    return {ModelVerdict::Reply, std::move(*reply), {}};
  }
  if (cancel.cancelled() || reply.error().cancelled())
    return {ModelVerdict::Outcome, {}, protocol::TurnOutcome::cancel()};
  const std::string err = reply.error().message;
  // Gives the iteration back for an attempt that did no work: a failed iteration 7 becomes 6, and
  // the loop's increment makes the retry 7 again.
  auto step_back = [&] {
    if (s.iteration > 0) --s.iteration;
  };
  if (is_transient_stream_error(err)) {
    ++s.stream_failures;
    // The eighth failure in a row ends the run, so at most seven retries are announced, the last
    // as 7/8.
    if (s.stream_failures >= 8)
      return {
          ModelVerdict::Outcome,
          {},
          mission::outcome_of_error(
              "LLM stopped after 8 consecutive stream or empty failures. Switch model and retry. Last error: " + err)};
    mission::save_task_message(services, s.task_id, "system",
                               "模型流中断，重试 " + std::to_string(s.stream_failures) + "/8（不计入步数）。");
    // A false result means the wait was cut short by a cancel, which ends the run instead of
    // retrying.
    if (!platform::sleep_for(std::chrono::seconds(1), cancel))
      return {ModelVerdict::Outcome, {}, protocol::TurnOutcome::cancel()};
    step_back();
    return {ModelVerdict::Retry, {}, {}};
  }
  if (mission::is_followup_pause(err)) {
    mission::save_task_message(services, s.task_id, "system",
                               "⏸️ Paused: " + err + ". Continue or type a correction.");
    return {ModelVerdict::Outcome, {}, mission::outcome_of_error(err)};
  }
  auto cls = classify_llm_error(err);
  mission::save_task_message(services, s.task_id, "system", "❌ " + llm_error_notice(cls));
  if (cls.kind == LlmErrorClass::ContextOverflow) {
    log::info("[VR-Fast] 🔄 Reactive compaction triggered");
    std::size_t before = s.messages.size();
    // The retry doesn't step the iteration back: unlike a broken stream, a compaction uses up one
    // iteration.
    std::size_t after = s.messages.edit_all(reactive_compaction);
    // The newest feedback is the last one fed; when the cut took it, the next round feeds
    // the user's newest message again.
    const auto fed_back = [](const ChatMessage& m) {
      const std::string* content = m.content_text();
      return m.has_role("user") && content && content->starts_with("[USER FEEDBACK]: ");
    };
    // Zero lies below the stored ids, so the test in prepare_call_context takes the newest message
    // as unseen.
    if (std::none_of(s.messages.begin(), s.messages.end(), fed_back)) s.user_feedback_id = 0;
    mission::save_task_message(
        services, s.task_id, "system",
        "🔄 Context auto-compacted: " + std::to_string(before) + " → " + std::to_string(after) + " messages");
    return {ModelVerdict::Retry, {}, {}};
  }
  if (cls.kind == LlmErrorClass::Network) {
    // The counter moves only in a headless run, since && stops at the first false. Eight retries
    // are made there, three seconds apart; the ninth failure in a row, or the first one outside a
    // headless run, falls through to the pause.
    if (headless_env() && ++s.network_retries <= 8) {
      log::info("[headless] network error — retry {}/8", s.network_retries);
      mission::save_task_message(services, s.task_id, "system",
                                 "🌐 Headless: network error, retry " + std::to_string(s.network_retries) + "/8.");
      if (!platform::sleep_for(std::chrono::seconds(3), cancel))
        return {ModelVerdict::Outcome, {}, protocol::TurnOutcome::cancel()};
      step_back();
      return {ModelVerdict::Retry, {}, {}};
    }
    return {ModelVerdict::Outcome,
            {},
            protocol::TurnOutcome::pause("AWAITING_FOLLOWUP: network error — retry the request")};
  }
  // Built from the error's full text, not from the notice saved above, which may be shortened.
  return {ModelVerdict::Outcome, {}, mission::outcome_of_error(err)};
}

}  // namespace varnel::agent
