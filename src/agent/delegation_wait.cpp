/*
 * Blocks the mission's thread until every specialist started in a tool round has finished, then
 * turns the outcomes into messages for the model. The first pass only waits, and a cancel during
 * it leaves with no answers; the second pass handles the outcomes in call order. Each delegation
 * gets exactly one tool message, and a crash or a marker in the result text adds a user note
 * telling the model how to go on.
 */
#include "agent/delegation_wait.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "mission/project_config.hpp"
#include "mission/task_ops.hpp"
#include "protocol/chat_message.hpp"
#include "sandbox/turn_diff.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

// The id is passed separately because a crashed delegation has no outcome to take it from and uses
// the pending call's own.
ChatMessage tool_answer(const dispatch::PendingDelegation& call, const std::string& id, const std::string& content) {
  return ChatMessage::tool_result(id, content, call.tool);
}
ChatMessage user_note(const std::string& content) { return ChatMessage::user(content); }

}  // namespace

// Returns the trimmed rest of the first line that starts with "Reason:", so "Reason: no disk\r\n"
// gives "no disk". Nothing after the colon gives an empty string, not the default.
std::string delegation_failure_reason(const std::string& result) {
  std::size_t start = 0;
  // The bound includes the size itself, so an empty text or one ending in a line break makes one
  // last pass over an empty line and leaves at the break.
  while (start <= result.size()) {
    auto end = result.find('\n', start);
    std::string_view line(result.data() + start, (end == std::string::npos ? result.size() : end) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 7 && line.starts_with("Reason:")) return std::string(utf8::trim(line.substr(7)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "subtask timed out";
}

std::optional<DelegationAnswers> await_delegations(const turn::TurnServices& services, const std::string& task_id,
                                                   const std::string& workspace, dispatch::ToolRoundOutcome& out,
                                                   const platform::CancelToken& cancel) {
  const auto n = out.delegations.size();
  log::line(fmt::format("[VR-Delegate] ⏳ Awaiting {} parallel delegation(s)...", n));
  mission::emit_sandbox_focus(services.app.get(), "thinking", "🤝 Multi-Agent",
                              fmt::format("Awaiting {} parallel sub-agents...", n), std::nullopt);

  // All outcomes are collected before any is handled, so a cancel halfway leaves no saved results.
  // Index i here belongs to delegation i.
  std::vector<Result<dispatch::SpecialistOutcome>> outcomes;
  for (auto& p : out.delegations) {
    std::optional<Result<dispatch::SpecialistOutcome>> got;
    // An empty wait means either that the hour passed or that the run was cancelled, and the token
    // tells which. Without a cancel it waits again, so there is no total limit here.
    while (!(got = p.outcome.wait(std::chrono::hours(1), cancel)))
      if (cancel.cancelled()) {
        // The specialists still running are told to stop too, since no one will collect their
        // results.
        if (out.delegation_group) out.delegation_group->cancel_all();
        return std::nullopt;
      }
    outcomes.push_back(std::move(*got));
  }

  DelegationAnswers answers;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = out.delegations[i];
    auto& o = outcomes[i];
    if (!o) {
      log::line("[VR-Delegate] ❌ A delegation task panicked: " + o.error());
      // The call still gets its answer: a strict provider refuses an unanswered tool call.
      answers.tool_messages.push_back(
          tool_answer(p, p.tool_call_id, "❌ Specialist '" + p.agent + "' crashed before it answered: " + o.error()));
      answers.user_messages.push_back(user_note(
          "A specialist sub-agent crashed. Continue the subtask yourself with write_file/edit_file/run_shell. Do not "
          "wait for the user."));
      continue;
    }
    std::string result = o->text;
    log::line(fmt::format("[VR-Delegate] ✅ Delegation to '{}' completed ({}b)", o->owner_agent, result.size()));
    // The stored task message holds a shortened copy, while the model gets the whole text below.
    mission::save_task_message(services, task_id, o->owner_agent, "📩 Result: " + std::string(utf8::take(result, 500)));
    if (!workspace.empty() && mission::load_project_config(workspace).features.turn_diff_v2)
      if (auto diff = sandbox::render_turn_diff(dispatch::specialist_diff_scope(task_id, o->subtask_id)))
        result += "\n\n[SPECIALIST TURN DIFF]\n" + *diff;
    answers.tool_messages.push_back(tool_answer(p, o->tool_call_id, result));
    // Failure is tested first, so a result carrying both markers is treated as failed. A result
    // with neither gets its tool message and no note.
    if (result.find("[DELEGATION_FAILED]") != std::string::npos) {
      mission::save_task_message(
          services, task_id, "system",
          "❌ Specialist " + o->owner_agent + " did not finish the subtask: " + delegation_failure_reason(result) +
              "\nTovak will take over (edit code / run commands) and finish before ending the mission.");
      answers.user_messages.push_back(user_note(
          "The delegated specialist failed. Complete the subtask yourself using write_file/run_shell. Do NOT call "
          "task_complete until the deliverable exists. Do NOT ask the user whether to continue — just continue."));
    } else if (result.find("[DELEGATION_RETURNED]") != std::string::npos) {
      answers.user_messages.push_back(
          user_note("Specialist returned. Verify the deliverable with tools (list_dir/read_file/run_shell). If "
                    "incomplete, finish "
                    "it yourself. Do NOT wait for the user."));
    }
  }
  return answers;
}

}  // namespace varnel::agent
