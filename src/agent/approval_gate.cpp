/*
 * Holds an agent turn until the user has settled a proposed task tree or a workspace question, by
 * polling the database between short sleeps. Both gates return an empty optional when the loop
 * should carry on, having added a user message for the model and set the state to Executing; a
 * returned outcome, failure or cancel, ends the turn. The tree gate first records the newest
 * message id and the choices already completed, then announces "clarifying", and from there reacts
 * just to what is newer. Database guards are scoped to a single look, so none is held while a gate
 * sleeps.
 */
#include "agent/approval_gate.hpp"

#include <charconv>
#include <cstdlib>
#include <set>

#include "agent/loop_support.hpp"
#include "agent/startup.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "protocol/chat_message.hpp"
#include "store/db_state.hpp"
#include "store/messages.hpp"
#include "store/task_lookups.hpp"
#include "store/task_node_reads.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

using Clock = std::chrono::steady_clock;

// Says that no choices are pending and execution will begin; saved as a task message when the tree
// is approved without the user.
constexpr std::string_view kNoPendingChoices = "无待决选择，将开始执行";

using Choice = store::ChoiceRow;

// A failed lock or query counts as 0, the same as nothing pending.
std::int64_t count_pending_choices(const turn::TurnServices& services, const std::string& task_id) {
  auto g = lock_db_for_loop(services.db);
  if (!g) return 0;
  return store::count_pending_choice_nodes(g->conn(), task_id).value_or(0);
}

std::vector<Choice> completed_choices(store::Connection& conn, const std::string& task_id) {
  return store::completed_choice_nodes(conn, task_id).value_or(std::vector<Choice>{});
}

// A store error and the absence of a pending choice both come back empty, and the caller then
// treats the reply as general feedback.
std::optional<Choice> latest_pending_choice(store::Connection& conn, const std::string& task_id) {
  auto r = store::latest_pending_choice_node(conn, task_id);
  if (!r) return std::nullopt;
  return *r;
}

std::string conversation_of(store::Connection& conn, const std::string& task_id) {
  return store::get_task_conversation(conn, task_id).value_or("");
}

// Sends the event alone; callers store the status separately through set_task_status. Without an
// app there is nobody to notify and the call does nothing.
void emit_status(const turn::TurnServices& services, const std::string& task_id, const std::string& status) {
  if (services.app) services.app->emit(platform::events::TaskUpdate{.task_id = task_id, .status = status});
}

// Resumes the loop for any decision, including feedback that asks for a revision: the message, not
// the state, tells the model what to do next.
void approve(LoopState& s, std::string message) {
  s.messages.push_back(ChatMessage::user(std::move(message)));
  s.turn_state = TurnState::Executing;
  s.completed = false;
}

struct Decision {
  std::string note;     // the task message shown to the user, or empty
  std::string message;  // what the model is told
};

// One look at the database for what the user did; nothing while they have not acted.
std::optional<Decision> user_decision(LoopState& s, const turn::TurnServices& services, std::int64_t& baseline,
                                      const std::set<std::string>& completed_before) {
  // The guard covers the whole look, so the choices, the reply and the update below are handled
  // under one lock. Failing to get it reads as no action yet, and the gate tries again on its next
  // tick.
  auto g = lock_db_for_loop(services.db);
  if (!g) return std::nullopt;
  auto& conn = g->conn();
  // Only a choice resolved while the gate waits decides; older ones were told before.
  for (const auto& c : completed_choices(conn, s.task_id)) {
    // A choice resolved in the database is considered before typed replies, and the first new one
    // ends the look.
    if (completed_before.count(c.id)) continue;
    log::info("[VR-Decision] Node choice resolved in DB: id='{}', option='{}'", c.id, c.option);
    return Decision{"✅ Decision completed: " + c.label + " -> chose: " + c.option,
                    "User resolved choice '" + c.label + "' (id: '" + c.id + "') with option: '" + c.option +
                        "'. Rationale: '" + c.rationale + "'. Proceed with this decision."};
  }
  auto reply = store::first_user_message_after(conn, conversation_of(conn, s.task_id), baseline);
  if (!reply || !*reply) return std::nullopt;
  baseline = (*reply)->first;
  const std::string text(utf8::trim((*reply)->second));
  // Tested before pending choices, so "ok" approves the tree even while a choice is open instead
  // of being recorded as its option.
  if (is_approval_reply(text)) {
    return Decision{"✅ Task Tree approved. Executing...", std::string(kTreeApprovedMessage)};
  }
  if (auto choice = latest_pending_choice(conn, s.task_id)) {
    (void)store::choose_option_via_chat(conn, s.task_id, choice->id, text);
    return Decision{"✅ Option selected via chat: " + text, "For choice '" + choice->label + "' (id: '" + choice->id +
                                                               "'), the user decided via chat: '" + text +
                                                               "'. Proceed with this choice."};
  }
  // The empty note means no system message is saved for plain feedback.
  return Decision{{}, "User feedback on deconstruction: '" + text + "'. Revise the tree or proceed as appropriate."};
}

}  // namespace

// Accepts a whole positive number with one optional leading plus, which from_chars would reject.
// "+45" gives 45; an unset variable, "0", "-5", "12s" or a value too large for 64 bits gives 90.
std::uint64_t tree_approval_timeout_secs() {
  const char* raw = std::getenv("VR_TREE_APPROVAL_TIMEOUT_SECS");
  std::string_view v = raw ? raw : "";
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || secs == 0) return 90;
  return secs;
}

bool is_approval_reply(std::string_view reply) {
  static constexpr std::string_view kWords[] = {"go",   "ok",   "yes",     "好",      "start",    "开始",
                                                "执行", "可以", "approve", "execute", "开始执行", "start execution"};
  // The trimmed reply must equal a listed word, ignoring ASCII case: " Yes " approves, while "ok,
  // but rename it" does not. The English phrase tested at the end may stand anywhere in the text.
  const std::string lower = ascii_lower(utf8::trim(reply));
  for (auto w : kWords)
    if (lower == w) return true;
  return lower.find("start execution") != std::string::npos;
}

std::optional<protocol::TurnOutcome> run_tree_approval_gate(LoopState& s, const turn::TurnServices& services,
                                                            const platform::CancelToken& cancel) {
  if (mission::headless_auto_approve()) {
    log::info("[headless] auto-approving Task Tree (no UI Start execution)");
    mission::save_task_message(services, s.task_id, "system", "✅ Headless: Task Tree auto-approved. Executing...");
    approve(s, std::string(kTreeApprovedMessage));
    return std::nullopt;
  }
  const std::int64_t pending = count_pending_choices(services, s.task_id);
  const std::uint64_t limit = tree_approval_timeout_secs();
  const char* careful_auto = std::getenv("VR_TREE_CAREFUL_AUTO");
  // Left empty, it means waiting without a time limit, which is the case with pending choices, in
  // ask mode, or in a mode given no automatic start below.
  std::optional<Clock::time_point> deadline;
  if (pending == 0 && !s.ask_mode) {
    // Returns before "clarifying" is announced, so the task's status is not touched on this path.
    if (s.task_mode == TaskMode::Fast) {
      log::info("[VR-Decision] no pending choices — auto Start execution ({})", task_mode_name(s.task_mode));
      mission::save_task_message(services, s.task_id, "system", std::string(kNoPendingChoices));
      approve(s, std::string(kTreeApprovedMessage));
      return std::nullopt;
    }
    // Standard mode gets the deadline by default; a mode other than Fast or Standard gets it just
    // when the variable is exactly "1".
    if (s.task_mode == TaskMode::Standard || (careful_auto && std::string_view(careful_auto) == "1"))
      deadline = Clock::now() + std::chrono::seconds(limit);
  }
  std::int64_t baseline = 0;
  std::set<std::string> completed_before;
  {
    auto g = lock_db_for_loop(services.db);
    if (!g) return protocol::TurnOutcome::failure("DB");
    auto& conn = g->conn();
    // With no messages the baseline is 0, so the user's first message counts as a reply.
    baseline = store::newest_message_id(conn, conversation_of(conn, s.task_id)).value_or(0);
    for (auto& c : completed_choices(conn, s.task_id)) completed_before.insert(std::move(c.id));
  }
  // Announced once the baseline is taken, so a reply to the announcement is never missed.
  (void)mission::set_task_status(services, s.task_id, "clarifying");
  emit_status(services, s.task_id, "clarifying");

  for (;;) {
    // Cancellation is checked before the pause, and a pause that reports false is treated as a
    // cancel too.
    if (cancel.cancelled() || !platform::sleep_for(services.limits.approval_tick, cancel))
      return protocol::TurnOutcome::cancel();
    // Choices are counted again because some may have been added during the wait; if so, polling
    // goes on past the deadline. The clock is tested first, which spares a query on earlier ticks.
    if (deadline && Clock::now() >= *deadline && count_pending_choices(services, s.task_id) == 0) {
      mission::save_task_message(services, s.task_id, "system", std::string(kNoPendingChoices));
      mission::emit_sandbox_focus(services.app.get(), "milestone", std::string(kNoPendingChoices),
                                  "Task Tree has no pending choices. Starting execution.", std::nullopt);
      approve(s, std::string(kTreeApprovedMessage));
      break;
    }
    if (auto d = user_decision(s, services, baseline, completed_before)) {
      if (!d->note.empty()) mission::save_task_message(services, s.task_id, "system", d->note);
      approve(s, std::move(d->message));
      break;
    }
  }
  (void)mission::set_task_status(services, s.task_id, "running");
  // Automatic start and user decision both arrive here, undoing the "clarifying" announced before
  // the loop.
  emit_status(services, s.task_id, "running");
  return std::nullopt;
}

std::string workspace_stay_message(std::string_view workspace) {
  return "User answered the workspace question with `stay`: keep workspace `" + std::string(workspace) +
         "` and only edit files inside it.";
}

std::optional<protocol::TurnOutcome> run_workspace_question_gate(LoopState& s, const turn::TurnServices& services,
                                                                 const platform::CancelToken& cancel) {
  // Shared ending for the headless and typed answers. Unlike approve, it leaves s.completed as it
  // was.
  auto answered = [&](std::string message) {
    s.messages.push_back(ChatMessage::user(std::move(message)));
    s.turn_state = TurnState::Executing;
    // The round that asked announced "clarifying".
    (void)mission::set_task_status(services, s.task_id, "running");
    emit_status(services, s.task_id, "running");
    return std::nullopt;
  };
  // With no user present to answer, the gate keeps the current workspace and does not poll.
  if (mission::headless_run()) {
    log::info("[headless] answering the workspace question with `stay` (no UI to rebind)");
    mission::save_task_message(services, s.task_id, "system", "✅ Headless: workspace question answered `stay`.");
    return answered(workspace_stay_message(s.workspace));
  }
  std::string conversation;
  std::int64_t since = 0;
  {
    auto g = lock_db_for_loop(services.db);
    if (!g) return protocol::TurnOutcome::failure("DB");
    auto& conn = g->conn();
    conversation = conversation_of(conn, s.task_id);
    // From the question itself, so an answer typed before this wait began counts.
    since = store::newest_non_user_message_id(conn, conversation).value_or(0);
  }
  for (;;) {
    if (cancel.cancelled() || !platform::sleep_for(services.limits.approval_tick, cancel))
      return protocol::TurnOutcome::cancel();
    std::optional<std::string> reply;
    // The guard lives just for this statement, so it is released before the next sleep. A failed
    // lock or query leaves reply empty and leads to another tick.
    if (auto g = lock_db_for_loop(services.db))
      if (auto r = store::first_user_reply_after(g->conn(), conversation, since); r && *r) reply = std::move(*r);
    if (!reply) continue;
    const std::string text(utf8::trim(*reply));
    // "Stay" and " STAY " both match; other text is passed on trimmed but with its case intact,
    // since it may be a path.
    if (ascii_lower(text) == "stay") return answered(workspace_stay_message(s.workspace));
    return answered("User answered the workspace question: '" + text + "'.");
  }
}

}  // namespace varnel::agent
