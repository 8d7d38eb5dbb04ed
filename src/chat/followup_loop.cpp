/*
 * Drives the model through a follow-up, one request per iteration, until a step ends the turn or
 * an error does. Each pass refreshes the goal, checks for pauses and cancellation, trims the
 * context, asks the model and sends the reply to tool_step or text_answer. Both append to the
 * shared message list and return Next or Break; they also steer each other through no_tool_streak
 * and self_finish_pending. Rows written in a pass are committed together, and a lost commit stops
 * the follow-up. Request errors are sorted into cancellation, pause, retry with a shortened list,
 * or failure.
 */
#include "chat/followup_loop.hpp"

#include <fmt/format.h>

#include "agent/loop_support.hpp"
#include "agent/model_step.hpp"
#include "agent/replies.hpp"
#include "agent/startup.hpp"
#include "chat/chat_turn.hpp"
#include "chat/followup_context.hpp"
#include "context/deliverables.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/tool_executor.hpp"
#include "learning/retrospective.hpp"
#include "llm/client.hpp"
#include "llm/senders.hpp"
#include "llm/wire.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/pairing.hpp"
#include "store/db_state.hpp"
#include "store/task_goals.hpp"

namespace varnel::chat {

using protocol::ChatMessage;

namespace {

using agent::cut_chars;

ChatMessage loop_user_text(std::string text) { return ChatMessage::user(std::move(text)); }
bool loop_has(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// If the lock can't be had, Standard is assumed, which in tool_step means verification on and
// careful mode off.
agent::TaskMode loop_read_mode(const turn::TurnServices& services, const std::string& task_id) {
  auto g = services.db.lock();
  if (!g) return agent::TaskMode::Standard;
  return agent::parse_task_mode(store::get_task_mode(g->conn(), task_id));
}

// Goal refresh and mode at the head of an iteration; a poisoned lock keeps the goal.
agent::TaskMode refresh_head(FollowupState& s, const turn::TurnServices& services) {
  auto g = services.db.lock();
  if (!g) return agent::TaskMode::Standard;
  auto [goal, original] = store::get_task_goals(g->conn(), s.task_id);
  // The user may revise the goal while the loop runs, so it is read anew; an empty stored goal
  // leaves the known one in place.
  if (!goal.empty()) s.goal = std::move(goal);
  return agent::parse_task_mode(store::get_task_mode(g->conn(), s.task_id));
}

// Entries without a string name under "function" are skipped, and a null list gives no names.
std::vector<std::string> loop_offered_names(const json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools)
    if (t.contains("function") && t["function"].is_object() && t["function"].contains("name") &&
        t["function"]["name"].is_string())
      out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

Status request_failed(FollowupState& s, const turn::TurnServices& services, const Failure& f,
                      const platform::CancelToken& cancel, bool& retry) {
  const std::string& err = f.message;
  // Cancellation and pauses are sorted out before anything is stored, so neither shows up in the
  // conversation as an LLM error.
  if (cancel.cancelled() || llm::failure_of_error(f).cancelled()) return fail_cancelled();
  if (mission::is_followup_pause(err)) return fail(err);
  mission::save_task_message(services, s.task_id, "system", "❌ LLM error: " + cut_chars(err, 300));
  // The one error handled on the spot: the list is cut down and success is returned with retry
  // set, which sends the loop into its next iteration. The other paths return a failure.
  if (loop_has(err, "context_length") || loop_has(err, "too many tokens")) {
    rebuild_after_overflow(s.messages);
    retry = true;
    return {};
  }
  const auto cls = agent::classify_llm_error(err);
  // An API error must be both classed as retryable and carry one of these four statuses. A 429
  // classed as retryable becomes an AWAITING_FOLLOWUP failure, while other API errors keep their
  // own text.
  const bool transient_http = cls.kind == agent::LlmErrorClass::Api && cls.retryable &&
                              (cls.status == 429 || cls.status == 500 || cls.status == 502 || cls.status == 503);
  if (cls.kind == agent::LlmErrorClass::Network || transient_http)
    return fail("AWAITING_FOLLOWUP: transient LLM error — retry the request");
  return fail(err);
}

// Specialists a completing step leaves behind run on; their results are not read.
void let_specialists_run(dispatch::ToolRoundOutcome& out) {
  if (out.delegations.empty()) return;
  // The outcome is moved into shared ownership because the background task outlives tool_step and
  // its local variables.
  auto held = std::make_shared<dispatch::ToolRoundOutcome>(std::move(out));
  platform::background_tasks().spawn("followup-specialists", [held](const platform::CancelToken& token) {
    for (auto& p : held->delegations)
      while (!p.outcome.wait(std::chrono::seconds(1), token))
        if (token.cancelled()) return;
  });
}

enum class Step { Next, Break };

// Joins every specialist of the step (watching the token) and answers its call.
Result<Step> join_specialists(FollowupState& s, const turn::TurnServices& services, dispatch::ToolRoundOutcome& out,
                              const platform::CancelToken& cancel) {
  std::vector<Result<dispatch::SpecialistOutcome>> got;
  for (auto& p : out.delegations) {
    std::optional<Result<dispatch::SpecialistOutcome>> r;
    // An empty result means the hour passed or the token fired, so the token is asked which it
    // was; a mere timeout simply waits again.
    while (!(r = p.outcome.wait(std::chrono::hours(1), cancel)))
      if (cancel.cancelled()) {
        // Cancels the whole group, so the specialists not yet joined don't run on for a turn that
        // has ended.
        if (out.delegation_group) out.delegation_group->cancel_all();
        return fail_cancelled();
      }
    got.push_back(std::move(*r));
  }
  // Tool answers first: a strict provider refuses a user message between a call and its answer.
  std::vector<ChatMessage> notes;
  // The answers go under the name of the tool that started them.
  const protocol::ToolEntry* delegate =
      protocol::find_where(*services.tool_table, [](const auto& t) { return t.delegates; });
  for (auto& o : got) {
    if (!o) {
      log::err_line("[VR-Delegate] chat path panic: " + o.error());
      notes.push_back(loop_user_text(
          "A specialist sub-agent crashed. Continue the subtask yourself with tools. Do not wait for the user."));
      // Makes text_answer push the model back to work if its next reply is only text, so the
      // leftover subtask isn't abandoned.
      s.self_finish_pending = true;
      continue;
    }
    mission::save_task_message(services, s.task_id, o->owner_agent, "📩 Result: " + cut_chars(o->text, 500));
    // The call id ties this answer to the request that started the specialist; results are handled
    // in the order of the delegations, not in the order they finished.
    s.messages.push_back(
        ChatMessage::tool_result(o->tool_call_id, o->text, delegate ? std::optional(delegate->name) : std::nullopt));
    if (loop_has(o->text, "[DELEGATION_FAILED]")) {
      mission::save_task_message(
          services, s.task_id, "system",
          "❌ Specialist " + o->owner_agent + " did not finish the subtask: " + specialist_failure_reason(o->text) +
              "\nTovak will take over (edit code / run commands) and finish before ending the mission.");
      notes.push_back(loop_user_text(
          "The delegated specialist failed. Complete the subtask yourself using write_file/run_shell. Do NOT call "
          "task_complete until the deliverable exists. Do NOT ask the user whether to continue — just continue."));
      s.self_finish_pending = true;
    } else if (loop_has(o->text, "[DELEGATION_RETURNED]")) {
      notes.push_back(loop_user_text(
          "Specialist returned. Verify the deliverable with tools. If incomplete, finish it yourself. Do NOT wait for "
          "the user."));
      s.self_finish_pending = true;
    }
  }
  // Held back until the tool answers are in place, as a note between two of them would split the
  // group.
  for (auto& n : notes) s.messages.push_back(std::move(n));
  // A crashed specialist's call still needs an answer before the next request.
  protocol::repair_tool_pairing(s.messages);
  return Step::Next;
}

Result<Step> tool_step(FollowupState& s, turn::TurnServices& services, protocol::LlmReply& reply,
                       const platform::CancelToken& cancel) {
  std::vector<protocol::ToolCall>& calls = reply.tool_calls;
  // Remembers the index of the assistant message pushed next, so its calls can be attached after
  // dispatch. It stays valid because nothing else is added to s.messages in between.
  const std::size_t at = s.messages.size();
  // A step with no call keeps its text even when empty: an assistant message needs
  // content or calls.
  const bool no_call = calls.empty();
  // With calls present, an empty text is left out altogether, since the calls will give the
  // message its substance.
  s.messages.push_back(
      ChatMessage::assistant(reply.text.empty() && !no_call ? std::nullopt : std::optional(reply.text)));
  const agent::TaskMode mode = loop_read_mode(services, s.task_id);
  dispatch::ToolExecContext ctx;
  ctx.task_id = s.task_id;
  ctx.workspace = s.workspace;
  ctx.agent_name = s.agent.name;
  ctx.goal = s.goal;
  ctx.followup_text = s.message;
  ctx.task_mode = agent::task_mode_name(mode);
  ctx.iteration = s.iteration;
  ctx.careful = mode == agent::TaskMode::Careful;
  ctx.verify = mode != agent::TaskMode::Fast;
  ctx.ask_mode = s.ask_mode;
  ctx.offered_tools = loop_offered_names(s.tools);
  ctx.state = &s.tool_state;
  dispatch::DispatchDeps deps;
  deps.tools = s.services->tools;
  deps.hooks = s.services->hooks;
  deps.table = s.services->tool_table;
  dispatch::ToolRoundOutcome out;
  // A reply can list its tool calls and yet have none; out then keeps its defaults, and the step
  // counts as Next with the streak reset.
  if (!no_call) out = dispatch::execute_tool_calls(calls, services, ctx, cancel, s.failure_counts, deps);
  // The calls join their message once the dispatch is done with them; an empty list
  // stays out (strict providers refuse it).
  if (!calls.empty()) {
    // Takes the calls over, so reply holds none afterwards. Their arguments are put in order for
    // the history only here, after the tools have run with the originals.
    std::vector<protocol::ToolCall> history = std::move(calls);
    calls.clear();
    protocol::valid_history_arguments(history);
    s.messages.edit(at, [&](ChatMessage& m) { m.set_calls(std::move(history)); });
  }
  // Results follow the assistant message directly, then the notes, so each call's answer comes
  // before any other message.
  for (auto& r : out.results) s.messages.push_back(std::move(r).message());
  for (auto& m : out.notes) s.messages.push_back(std::move(m));
  // Checked only after the results are in the list, and ahead of out.failure, so a cancelled round
  // is reported as cancelled even if a tool failed as well.
  if (cancel.cancelled()) return fail_cancelled();
  if (out.failure) return fail(std::move(*out.failure));
  if (out.stop_code) s.outcome = agent::turn_state_after(*out.stop_code);
  s.completion_summary = out.completion_text;
  // A stop code alone doesn't end the turn: it must lead to a state that waits for the user. Any
  // other code just updates the outcome, and the loop goes on.
  const bool stop = out.completed || (out.stop_code && waits_for_user(agent::turn_state_after(*out.stop_code)));
  if (stop) {
    if (!waits_for_user(s.outcome))
      record_retrospective(s, s.goal.empty() ? s.message : s.goal,
                           s.completion_summary.value_or("Follow-up completed."));
    let_specialists_run(out);
    return Step::Break;
  }
  if (!out.delegations.empty()) {
    auto joined = join_specialists(s, services, out, cancel);
    if (!joined) return joined;
  }
  s.no_tool_streak = 0;
  return Step::Next;
}

Result<Step> text_answer(FollowupState& s, const turn::TurnServices& services, const protocol::LlmReply& reply) {
  // Only the shown and stored text becomes "Done"; the tests below for emptiness use the reply as
  // it came.
  const std::string text = reply.text.empty() ? std::string("Done") : reply.text;
  // "Done" stands in for a missing text where one is shown; an empty reply is still empty.
  const std::string trimmed(utf8::trim(reply.text));
  const ChatMessage pushed = ChatMessage::assistant(reply.text.empty() ? std::nullopt : std::optional(reply.text));
  auto push = [&] { s.messages.push_back(pushed); };
  auto store = [&] { mission::save_task_message(services, s.task_id, s.agent.name, text); };
  // Comes before the question test, so even a question to the user is turned back once while a
  // subtask is outstanding. Clearing the flag limits this to a single push.
  if (s.self_finish_pending) {
    push();
    store();
    s.messages.push_back(loop_user_text(
        "Do not pause for the user. Use write_file/edit_file/run_shell now to finish the outstanding subtask."));
    s.self_finish_pending = false;
    s.no_tool_streak = 0;
    return Step::Next;
  }
  if (agent::asks_user_question(text)) {
    store();
    mission::save_task_message(services, s.task_id, "system", "📋 Agent is waiting for your input.");
    s.outcome = agent::TurnState::AwaitingReply;
    return Step::Break;
  }
  // A first reply without tools isn't taken as an answer, even if it reads like one. It already
  // counts toward the streak, so a second text in iteration 2 makes it 2.
  if (s.iteration == 1) {
    push();
    s.messages.push_back(loop_user_text("Use your tools to make progress on: '" + s.message + "'"));
    store();
    s.no_tool_streak += 1;
    return Step::Next;
  }
  // An empty reply adds neither an assistant message nor a count to the streak; only the nudge is
  // appended.
  if (trimmed.empty()) {
    s.messages.push_back(loop_user_text("Empty response. Continue: '" + s.message + "'"));
    return Step::Next;
  }
  s.no_tool_streak += 1;
  const std::string& goal_text = s.goal.empty() ? s.message : s.goal;
  const auto kind = context::infer_deliverable_kind(goal_text);
  // When the goal names no deliverable, two text replies in a row are enough to finish. With tool
  // work in between the count starts over, and a single text only brings the nudge below.
  bool accept = kind == context::DeliverableKind::None && s.no_tool_streak >= 2;
  if (!accept && s.no_tool_streak < 2) {
    push();
    s.messages.push_back(loop_user_text("If done, call task_complete. Otherwise, use tools to continue."));
    store();
    return Step::Next;
  }
  if (!accept) {
    bool wrote = false;
    for (const auto& a : s.tool_state.artifacts) wrote |= a.action == "modified" || a.action == "created";
    // For a deliverable, words aren't enough: this turn must have created or modified a file, and
    // none of the files the goal names may be missing. Failing that, a streak of 2 brings another
    // nudge and a streak of 3 ends the follow-up as awaiting.
    accept = wrote && !agent::missing_named_deliverables(s.workspace, goal_text);
    if (!accept && s.no_tool_streak >= 3)
      return fail(std::string("AWAITING_FOLLOWUP: agent stopped without a tool call"));
    if (!accept) {
      push();
      s.messages.push_back(loop_user_text(agent::no_tool_nudge_text(goal_text)));
      store();
      return Step::Next;
    }
  }
  store();
  // The summary is cut and copied into the callback, since text is a local that is gone once this
  // method returns.
  turn::announce_end(services, [&services, summary = cut_chars(text, 500)] {
    mission::emit_sandbox_focus(services.app.get(), "milestone", "✅ Follow-up Complete", summary, std::nullopt);
  });
  return Step::Break;
}

}  // namespace

// Keeps the first message, a note and up to five of the newest. With 12 messages, k is 5 and from
// is 7, so indexes 7 to 11 follow the note and 7 messages remain; if 7 and 8 are tool answers,
// from moves on to 9. An empty list becomes just the note.
void rebuild_after_overflow(protocol::Conversation& messages) {
  messages.edit_all([](protocol::Conversation::Messages& list) {
    const std::size_t n = list.size();
    protocol::Conversation::Messages out;
    out.reserve(std::min<std::size_t>(n, 6) + 1);
    if (n > 0) out.push_back(std::move(list[0]));
    out.push_back(loop_user_text("[Context auto-compacted due to size limit]"));
    // Capped at n - 1 so that element 0, already moved out above, isn't taken a second time.
    std::size_t k = n == 0 ? 0 : std::min<std::size_t>(5, n - 1);
    std::size_t from = n - k;
    // A tool answer whose assistant call fell before the cut has nothing to answer.
    while (from < n && list[from].has_role("tool")) ++from;
    for (std::size_t i = from; i < n; ++i) out.push_back(std::move(list[i]));
    list = std::move(out);
  });
}

// Returns the trimmed rest of the first line that starts with "Reason:", so "Failed\r\nReason: no
// access\r\n" gives "no access". Repeated prefixes are all removed, and a result without such a
// line falls back to the fixed text.
std::string specialist_failure_reason(std::string_view result) {
  std::size_t start = 0;
  // The comparison includes size() so that an empty last line is still visited; the break below
  // ends the search there.
  while (start <= result.size()) {
    auto end = result.find('\n', start);
    std::string_view line = result.substr(start, (end == std::string_view::npos ? result.size() : end) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Reason:")) {
      while (line.starts_with("Reason:")) line.remove_prefix(7);
      return std::string(utf8::trim(line));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "subtask timed out";
}

void record_retrospective(FollowupState& s, const std::string& text, const std::string& summary) {
  const turn::TurnServices& services = *s.services;
  (void)learning::synthesize_retrospective(services.db, services.app.get(), s.task_id, s.workspace, text, s.iteration,
                                           summary, false, services.tool_table);
  followup_narrative_task(services.app, services.db, services.model.settings, s.task_id, services.tool_table);
}

Status run_followup_loop(FollowupState& s, const platform::CancelToken& cancel) {
  turn::TurnServices& services = *s.services;
  // What became of the iterations' commits: none goes on from rows that were lost.
  auto rows = std::make_shared<store::HeldOutcome>();
  for (;;) {
    s.iteration += 1;
    // Stops before a new model request if an earlier iteration's rows could not be stored.
    if (auto lost = store::rows_failure(*rows, services.db)) return fail(std::move(*lost));
    // The iteration's own rows (messages, token usage, tool log) share one commit at its
    // end; anyone taking the database sooner commits them first.
    store::RoundCommit round_rows(services.db, store::RoundCommit::Durable::Now, rows);
    // Declared after round_rows and therefore destroyed before it, so the commit object it refers
    // to is still alive.
    turn::JoinRound joined(services, round_rows);
    if (cancel.cancelled()) return fail_cancelled();
    const agent::TaskMode mode = refresh_head(s, services);
    // A pause returns here before the context is touched or a request is sent, and its outcome
    // becomes the loop's status.
    if (auto o = agent::pause_for_followup(services, s.task_id, s.breaker, s.iteration,
                                           agent::progress_note_interval(mode), s.checkpoint_mark))
      return mission::outcome_result(*o);
    maintain_followup_context(s);
    mission::emit_sandbox_focus(services.app.get(), "thinking", "🧠 Working...", "Continuing from previous work...",
                                std::nullopt);
    const std::optional<llm::ToolsText> tools =
        s.tools.is_null() ? std::nullopt : std::optional(llm::ToolsText::of(s.tools));
    // The upkeep above may have waited on a summary request, so cancellation is checked again
    // before the main one.
    if (cancel.cancelled()) return fail_cancelled();
    // Whatever a crash or a cut left unanswered is answered before a strict provider sees it.
    protocol::repair_tool_pairing(s.messages);
    auto reply = llm::ask_model(services.model, s.messages, tools ? &*tools : nullptr,
                                llm::StreamedReply{turn::stream_target(services, s.task_id)},
                                {.preferred = s.agent.preferred_key_id, .cancel = &cancel});
    if (!reply) {
      bool retry = false;
      auto r = request_failed(s, services, reply.error(), cancel, retry);
      if (!r) return r;
      // Reached only after the list was shortened, as the other errors have returned; the retry
      // counts as a new iteration.
      continue;
    }
    // Text that comes along with tool calls is commentary, shown as progress and stored as a
    // thought. Text without calls is left to text_answer, which stores it itself.
    if (std::string trimmed(utf8::trim(reply->text)); !trimmed.empty() && !reply->tool_calls.empty()) {
      mission::emit_task_update(services, s.task_id, std::nullopt, "running", "… " + cut_chars(trimmed, 120),
                                std::nullopt);
      if (trimmed != "Thinking...") mission::save_task_message(services, s.task_id, "Thought", trimmed);
    }
    // The reply's request went out beside the last commit: no tool runs on rows that were lost.
    if (auto lost = store::rows_failure(*rows, services.db)) return fail(std::move(*lost));
    // The choice rests on whether the reply listed calls, not on whether the list has entries, so
    // an empty list still goes to tool_step.
    auto step = reply->tool_calls_listed ? tool_step(s, services, *reply, cancel) : text_answer(s, services, *reply);
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Break) {
      // Ends the round explicitly, so that a failed commit is seen by the check that follows and
      // success isn't reported for rows that were lost.
      round_rows.end();
      if (auto lost = store::rows_failure(*rows, services.db)) return fail(std::move(*lost));
      return {};
    }
  }
}

}  // namespace varnel::chat
