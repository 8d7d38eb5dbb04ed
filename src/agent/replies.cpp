/*
 * Decides how a run goes on when the model answers with text, and when repeated trouble should
 * pause it for the user. handle_text_reply sorts a reply into empty, document, question, or plain
 * text, and then retries, waits for the user, nudges the model or ends the mission. Its decisions
 * rest on counters in LoopState, and a nudge extends the conversation the model sees next.
 * pause_for_followup works from the FailureTracker instead: it posts progress notes and stops the
 * run at the first limit that is passed.
 */
#include "agent/replies.hpp"

#include <algorithm>
#include <cstdlib>

#include "agent/loop_support.hpp"
#include "context/brain_files.hpp"
#include "context/intent.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "mission/task_ops.hpp"
#include "protocol/chat_message.hpp"
#include "store/db_state.hpp"
#include "store/task_nodes.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

constexpr const char* kWaitingForInput = "📋 Agent is waiting for your input. Reply to continue.";

}  // namespace

// Only the exact value "1" turns headless mode on; an unset variable or "true" does not.
bool headless_env() {
  const char* v = std::getenv("VR_HEADLESS");
  return v && std::string_view(v) == "1";
}

std::uint32_t progress_note_interval(TaskMode mode) {
  switch (mode) {
    case TaskMode::Careful:
      return 35;
    case TaskMode::Fast:
      return 8;
    case TaskMode::Standard:
      break;
  }
  return 20;
}

// One listed phrase is enough, even without a question mark: "Let me know if it breaks" counts as
// a question. The trailing space in "should i " keeps "should it" from matching.
bool asks_user_question(std::string_view text) {
  static const std::string_view phrases[] = {"which would you prefer",
                                             "what would you like",
                                             "would you like me to",
                                             "do you want me to",
                                             "should i ",
                                             "shall i ",
                                             "please confirm",
                                             "let me know",
                                             "which option",
                                             "please choose",
                                             "please select",
                                             "你觉得",
                                             "你想",
                                             "你希望",
                                             "你需要",
                                             "需要你",
                                             "请选择",
                                             "请确认",
                                             "你要",
                                             "哪个",
                                             "哪种",
                                             "是否需要"};
  std::string t = utf8::to_lower(text);
  for (auto p : phrases)
    if (contains(t, p)) return true;
  // Otherwise a numbered choice counts if the text also has an ASCII or full-width question mark.
  // Both numbers must follow a line break, so a list starting at the very first character does not
  // match on its "1.".
  return contains(text, "\n1.") && contains(text, "\n2.") && (contains(text, "?") || contains(text, "？"));
}

std::string no_tool_nudge_text(std::string_view goal) {
  std::string g(goal);
  switch (context::infer_deliverable_kind(goal)) {
    case context::DeliverableKind::DocumentFile:
      return "You responded without using tools, but the goal requires a deliverable file: '" + g + "'. " +
             deliverable_requirement_text(goal) + " Do NOT claim completion in chat alone.";
    case context::DeliverableKind::CodeChange:
      return "You responded without using tools. The goal ('" + g +
             "') requires code changes — use write_file/edit_file/run_shell, then call task_complete when verified.";
    case context::DeliverableKind::ReviewSummary:
      return "You responded without using tools. For this review mission ('" + g +
             "'), either gather evidence with tools or call task_complete with a substantive bulleted summary.";
    case context::DeliverableKind::None:
      break;
  }
  return "If you have completed the task, call task_complete with a summary. Otherwise use your tools to continue.";
}

bool file_exists_in_tree(const std::filesystem::path& root, std::string_view name) {
  std::error_code ec;
  std::string want = ascii_lower(std::filesystem::path(std::string(name)).filename().string());
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                   ec),
      end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    std::string fname = e.path().filename().string();
    if (e.is_directory(ec)) {
      if (fname.starts_with(".") || fname == "node_modules" || it.depth() >= 6) it.disable_recursion_pending();
      continue;
    }
    if (ascii_lower(fname) == want) return true;
  }
  return false;
}

// Each group lists alternative names, of which one is enough, but every group must be met. For the
// groups {a.md, a.docx} and {b.csv}, finding a.docx and b.csv gives false. With no workspace any
// named group counts as missing, and a goal that names no files gives false.
bool missing_named_deliverables(const std::string& workspace, std::string_view goal) {
  for (const auto& group : context::goal_deliverable_files(goal)) {
    bool met = !workspace.empty() && std::any_of(group.begin(), group.end(), [&](const std::string& n) {
      return file_exists_in_tree(workspace, n);
    });
    if (!met) return true;
  }
  return false;
}

std::optional<protocol::TurnOutcome> pause_for_followup(const turn::TurnServices& services, const std::string& task_id,
                                                        FailureTracker& tracker, std::uint32_t iteration,
                                                        std::uint32_t interval, std::uint32_t& progress_note_index) {
  // The index stores the last quotient, so each interval gives at most one note. With an interval
  // of 20, step 20 posts a note, 21 to 39 do not, and 40 posts the next. Testing for zero first
  // also protects the division.
  if (interval > 0 && progress_note_index < iteration / interval) {
    progress_note_index = iteration / interval;
    store::TaskTreeProgress p;
    // If the lock cannot be had, the note is still posted with the default progress values.
    if (auto g = lock_db_for_loop(services.db)) p = store::task_tree_progress(g->conn(), task_id);
    mission::save_task_message(services, task_id, "system",
                               context::progress_line(iteration, p.completed, p.total, p.current_label));
  }
  std::string reason;
  // The order sets which reason is reported when several limits are passed at once. The step equal
  // to the cap may still run.
  if (iteration > kIterationHardCap) {
    reason = "mission hard cap reached";
  } else if (std::any_of(tracker.signature_counts.begin(), tracker.signature_counts.end(),
                         [](const auto& kv) { return kv.second > 2; })) {
    reason = "same tool failed 3 times";
  } else if (tracker.consecutive_failures > 2) {
    reason = "consecutive mistakes reached limit";
  } else if (tracker.no_gain_steps >= 4) {
    reason = "no information gain for 4 steps";
  } else {
    return std::nullopt;
  }
  // With nobody there to press Continue, the failure limits only leave a note. The hard cap still
  // pauses a headless run, which keeps it from going on without end.
  if (headless_env() && iteration <= kIterationHardCap) {
    log::info("[headless] circuit '{}' — continuing (no UI Continue)", reason);
    mission::save_task_message(services, task_id, "system", "▶️ Headless auto-continue after pause: " + reason);
    // The whole tracker is cleared; with the old counts kept, the same limit would trip again at
    // the next check.
    tracker = FailureTracker{};
    return std::nullopt;
  }
  mission::save_task_message(services, task_id, "system",
                             "⏸️ Paused: " + reason + ". Click Continue or type a correction.");
  mission::emit_task_update(services, task_id, std::nullopt, "awaiting_followup", "Paused: " + reason, std::nullopt);
  return protocol::TurnOutcome::pause("AWAITING_FOLLOWUP: " + reason);
}

void write_iteration_tracker(const LoopState& s) {
  // Step 0 passes this test too, as does every tenth step after it.
  if (s.iteration % 10 != 0) return;
  context::write_brain_file(s.workspace, "task.md",
                            "# Task Tracker\n\n## Goal\n" + s.goal + "\n\n## Progress\nIteration " +
                                std::to_string(s.iteration) + " — Agent executing\n");
}

namespace {

// The reply as it goes back into the conversation: never with an empty tool_calls key.
ChatMessage reply_for_history(const std::string& text) { return ChatMessage::assistant(text); }

// The verdict is the same EndRun that a finished mission returns; turn_state is what marks this
// end as waiting for the user.
ReplyVerdict pause_for_reply(LoopState& s, const turn::TurnServices& services, const std::string& text) {
  mission::save_task_message(services, s.task_id, s.agent.name, text);
  mission::save_task_message(services, s.task_id, "system", kWaitingForInput);
  s.final_text = text;
  s.turn_state = TurnState::AwaitingReply;
  return {ReplyVerdict::EndRun, {}};
}

ReplyVerdict nudge(LoopState& s, const turn::TurnServices& services, const std::string& text,
                   const std::string& nudge_text) {
  // The model's own reply goes in before the nudge, so that the next call shows what the nudge
  // answers. Only the reply is saved as a task message; the nudge text is not.
  s.messages.push_back(reply_for_history(text));
  s.messages.push_back(ChatMessage::user(nudge_text));
  mission::save_task_message(services, s.task_id, s.agent.name, text);
  write_iteration_tracker(s);
  return {ReplyVerdict::NextIteration, {}};
}

}  // namespace

ReplyVerdict handle_text_reply(LoopState& s, const turn::TurnServices& services, const std::string& text) {
  if (utf8::trim(text).empty()) {
    ++s.empty_replies;
    // The limit is tested before the retry note, so the reply that reaches it ends in a failure
    // outcome with no further note.
    if (s.empty_replies >= kEmptyReplyLimit)
      return {ReplyVerdict::Outcome, protocol::TurnOutcome::failure(
                                         "LLM stopped after 8 consecutive empty responses. Switch model and retry.")};
    mission::save_task_message(services, s.task_id, "system",
                               "模型返回空响应，重试 " + std::to_string(s.empty_replies) + "/8（不计入步数）。");
    // Only the request to continue enters the conversation; no empty assistant message is added.
    s.messages.push_back(ChatMessage::user("You returned an empty response. Your task is: '" + s.goal +
                                           "'. Use your tools to continue working."));
    // Gives the step back, so empty replies do not use up the iteration budget and empty_replies
    // is what bounds them. The guard keeps a count of 0 from being lowered.
    if (s.iteration > 0) --s.iteration;
    return {ReplyVerdict::NextIteration, {}};
  }
  // Any reply with content restarts the count, so the limit concerns consecutive empty replies
  // only.
  s.empty_replies = 0;
  // The length is in bytes, not characters: 101 Chinese characters of three bytes each make 303
  // and pass. This comes before the question test, so a long document that also asks something is
  // still stored as an artifact.
  if (text.size() >= 301 && (contains(text, "## ") || contains(text, "### ")) && !text.starts_with("Error")) {
    std::string path = context::brain_folder(s.workspace) + "/artifact_" + std::to_string(s.turn) + ".md";
    // The name depends only on the turn number, so a second document in the same turn uses the
    // same file name.
    context::write_brain_file(s.workspace, "artifact_" + std::to_string(s.turn) + ".md", text);
    mission::emit_sandbox_focus(services.app.get(), "artifact", "📋 Agent Document", text, path);
    return pause_for_reply(s, services, text);
  }
  if (asks_user_question(text)) return pause_for_reply(s, services, text);
  // In the first two steps plain text is not accepted as completion, whatever the goal. The reply
  // still adds to no_tool_replies, which the later rules read.
  if (s.iteration <= 2) {
    ++s.no_tool_replies;
    return nudge(s, services, text,
                 "You responded with text but haven't completed the task yet. Your task is: '" + s.goal +
                     "'. Use your tools to make progress. Do NOT just describe what you would do — actually DO it.");
  }
  ++s.no_tool_replies;
  auto kind = context::infer_deliverable_kind(s.goal);
  bool complete_by_text = false;
  // A goal without a recognised deliverable has no file to check, so the second reply without
  // tools is taken as the final answer.
  if (kind == context::DeliverableKind::None && s.no_tool_replies >= 2) {
    // The first such reply gets a general nudge, whatever kind of deliverable the goal has.
    complete_by_text = true;
  } else if (s.no_tool_replies < 2) {
    return nudge(s, services, text,
                 "You provided a response without using any tools. If you have completed the task, call the "
                 "task_complete tool with a summary. If you still have work to do, use your tools to continue. Do NOT "
                 "just describe what to do — actually DO it with tools.");
  } else {
    // For the other kinds text alone is not enough: the run must have created or modified an
    // artifact, and the files named in the goal must exist.
    bool wrote =
        std::any_of(s.tool_state.artifacts.begin(), s.tool_state.artifacts.end(),
                    [](const mission::ArtifactNode& a) { return a.action == "created" || a.action == "modified"; });
    if (!wrote || missing_named_deliverables(s.workspace, s.goal)) {
      // While that proof is lacking, a count of 2 brings a nudge fitted to the deliverable and a
      // count of 3 or more pauses for the user.
      if (s.no_tool_replies >= 3)
        return {ReplyVerdict::Outcome,
                protocol::TurnOutcome::pause("AWAITING_FOLLOWUP: agent stopped without a tool call")};
      return nudge(s, services, text, no_tool_nudge_text(s.goal));
    }
    complete_by_text = true;
  }
  if (complete_by_text) {
    mission::save_task_message(services, s.task_id, s.agent.name, text);
    s.final_text = text;
    // The summary is captured by value and does not depend on s, but services is captured by
    // reference and must be alive whenever the callback runs.
    turn::announce_end(services, [&services, summary = cut_chars(s.final_text, 500)] {
      mission::emit_sandbox_focus(services.app.get(), "milestone", "✅ Mission Complete", summary, std::nullopt);
    });
  }
  return {ReplyVerdict::EndRun, {}};
}

}  // namespace varnel::agent
