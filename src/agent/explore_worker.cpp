/*
 * Surveys a workspace by letting the model call read-only tools for a few turns, then returns its
 * written summary. explore_before_planning decides whether the goal needs a survey, runs the
 * worker and appends a cut copy of the result to the project context. The worker keeps one
 * conversation: each reply with tool calls goes through run_call, and the answers are appended for
 * the next turn. If no turn yields text, a separate request without tools asks for the summary
 * from what was seen. Cancellation is checked between steps and comes back as a failure, before a
 * summary file is written.
 */
#include "agent/explore_worker.hpp"

#include <algorithm>

#include "agent/loop_support.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "context/brain_files.hpp"
#include "context/compaction.hpp"
#include "context/repo_map.hpp"
#include "context/summary_request.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
#include "llm/senders.hpp"
#include "llm/wire.hpp"
#include "mission/goal_sizing.hpp"
#include "mission/project_config.hpp"
#include "mission/task_ops.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/conversation.hpp"
#include "tools/tool_paths.hpp"
#include "tools/tool_road.hpp"
#include "turn/turn_services.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

// The three placeholders are filled in order with goal, workspace and repo map. The text is
// formatted through fmt::runtime, so a stray brace or a missing argument shows up only as an
// exception at run time; a literal brace must be doubled.
constexpr std::string_view kPrompt =
    "You are the Explore worker — read-only codebase reconnaissance.\nGOAL (parent mission): {}\nWORKSPACE: {}\n\n"
    "Use search/list/read/glob tools ONLY. Do NOT modify files or run mutating shell.\nWork FAST: batch parallel "
    "reads; prefer glob_files for path patterns, search_files for content; then read_file.\nFor symbol navigation "
    "(definition / callers), prefer lsp_definition / lsp_references after you have a path+line from read_file.\n\n"
    "When you have enough context, STOP calling tools and reply with ONLY a structured summary in this format:\n\n"
    "## Entry points\n- ...\n## Key directories\n- ...\n## Stack / frameworks\n- ...\n## APIs / data sources\n- ...\n"
    "## Risks / unknowns\n- ...\n## Likely files to change\n- path — why\n## Suggested execution order\n1. ...\n\n"
    "REPO MAP (truncated):\n{}\n";
constexpr std::string_view kClosingRequest =
    "Summarize what you learned about this codebase for the parent agent. Use the structured sections (Entry points, "
    "Key directories, Stack, APIs, Risks, Suggested order).";
constexpr std::string_view kIncomplete = "Explore incomplete — proceed with caution.";
// Counts model replies, not tool calls: one reply may list several calls and still uses one turn.
constexpr std::uint32_t kTurnLimit = 3;

// Only the read-only tools offered run; any other name the model returns is answered
// without running anything. The project's permission rules hold here as on the
// mission's own calls; the worker has no one to ask, so a call that needs approval is
// not made.
std::string run_call(const turn::TurnServices& services, turn::ToolBackend& tools, protocol::ToolCall call,
                     const std::string& workspace, const std::string& task_id, const platform::CancelToken& cancel) {
  using protocol::ToolOutcome;
  // The policy callbacks below capture locals by reference, so the policy must not outlive this
  // call.
  const auto& table = services.tool_table;
  tools::RoadPolicy policy;
  // A name that is missing from the table and a tool without the ask_mode trait are refused alike,
  // so a name the model made up cannot get further than a listed tool that may write.
  policy.offered = [&](const std::string& name) {
    const auto* e = table->find(name);
    return e && e->traits.ask_mode;
  };
  policy.not_offered = [](const protocol::ToolCall& c) {
    return ToolOutcome::blocked("Error: tool '" + c.name + "' is not available to the read-only Explore worker");
  };
  policy.needs_approval = [](const protocol::ToolCall& c) {
    return ToolOutcome::blocked("BLOCKED: tool '" + c.name +
                                "' needs the user's approval in varnel.json, which the read-only Explore worker cannot "
                                "ask for.");
  };
  // Tells a real tool result from a refusal: it turns true only when the road reaches the step
  // that runs the tool. The return below passes only real output through the spill for large
  // results; refusal texts go back as they are.
  bool ran = false;
  policy.around = [&ran](protocol::ToolCall c, const tools::RunCall& run) {
    ran = true;
    return run(std::move(c));
  };
  // The parsed arguments must be set before the call is moved into the road.
  call.args = tools::call_arguments(call.arguments);
  const tools::Road road{table, tools, nullptr, services.lsp.get()};
  auto r = tools::run_road_call(road, policy, std::move(call), protocol::ToolContext{workspace, task_id, &cancel});
  return ran ? tools::spill_large_tool_output(std::move(r.text)) : std::move(r.text);
}

// The closing call carries what the worker saw, as the summary compaction renders it.
std::string closing_request(const protocol::Conversation& conversation) {
  std::string lines;
  // Starts at 1 to leave out the system prompt, which holds the instructions and the repo map.
  // Messages that have no rendering are skipped, and when none has one the bare request is sent.
  for (std::size_t i = 1; i < conversation.size(); ++i)
    if (auto l = context::summarize_chat_message(conversation[i])) lines += *l + "\n---\n";
  return lines.empty() ? std::string(kClosingRequest) : lines + "\n" + std::string(kClosingRequest);
}

}  // namespace

void write_explore_summary(const std::string& workspace, const std::string& task_id, const std::string& summary) {
  (void)context::write_brain_file(workspace, "explore_summary.md",
                                  "# Explore Summary\n\n**Task**: `" + task_id + "`\n\n" + summary + "\n");
}

// Runs at most kTurnLimit turns, then falls back to one closing request. A model failure inside
// the turns fails the worker, while a failure of the closing request only yields the kIncomplete
// text, so callers can receive a summary that holds no findings.
Outcome<std::string> run_explore_worker(const turn::TurnServices& services, turn::ToolBackend& backend,
                                        std::optional<std::int64_t> preferred_key, const std::string& task_id,
                                        const std::string& goal, const std::string& workspace,
                                        const platform::CancelToken& cancel) {
  const std::string map = context::build_repo_map_for_goal(workspace, goal);
  protocol::Conversation conversation;
  conversation.push_back(ChatMessage::system(fmt::format(fmt::runtime(kPrompt), goal, workspace, map)));
  conversation.push_back(ChatMessage::user("Explore the workspace for: " + goal));
  const auto tools_text = llm::ToolsText::offered(catalogue::ask_mode_tool_schemas(*services.tool_table));
  std::optional<std::string> summary;
  // With a limit of 3, turn 0 explores freely, the tool answers of turn 1 are followed by the
  // order to stop, and turn 2 is the last chance to reply with text. If turn 2 calls tools again,
  // they still run and their output reaches the closing request.
  for (std::uint32_t turn = 0; turn < kTurnLimit && !summary; ++turn) {
    if (cancel.cancelled()) return fail_cancelled();
    auto reply = llm::ask_model(services.model, conversation, tools_text ? &*tools_text : nullptr, llm::WholeReply{},
                                {.preferred = preferred_key});
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A reply that lists tool calls but holds none gives nothing to run or answer, so the turns
    // end here and the closing request takes over.
    if (reply->tool_calls_listed && reply->tool_calls.empty()) break;
    if (reply->tool_calls_listed) {
      // The assistant message goes in before its tool results, since each result answers a call
      // that this message announces.
      conversation.push_back(std::move(*reply->message));
      for (auto& call : reply->tool_calls) {
        if (cancel.cancelled()) return fail_cancelled();
        // Copied first because the call is moved into run_call, and the result message needs both
        // to be matched with its call.
        std::string id = call.id, name = call.name;
        std::string output = run_call(services, backend, std::move(call), workspace, task_id, cancel);
        conversation.push_back(ChatMessage::tool_result(std::move(id), output, name));
      }
      // Added after all results of the round, so that no user message comes between the calls and
      // their answers.
      if (turn >= 1)
        conversation.push_back(
            ChatMessage::user("Stop exploring. Output the structured summary now (no more tool calls)."));
      continue;
    }
    std::string text(utf8::trim(reply->text));
    // Text of only white space does not count as a summary; the model is asked again and the turn
    // is spent.
    if (!text.empty()) {
      log::error("[VR-Explore] ✅ Summary {} chars ({} turns)", text.size(), turn + 1);
      summary = std::move(text);
    } else {
      conversation.push_back(ChatMessage::user("Provide the structured explore summary now."));
    }
  }
  if (!summary) {
    // A fresh conversation without tools leaves the model nothing to do but write. The earlier
    // exchange goes along as rendered text instead of as messages.
    auto prompt = protocol::Conversation::prompt("You are a concise codebase analyst.", closing_request(conversation));
    auto r = llm::ask_model(services.model, prompt, nullptr, llm::WholeReply{},
                            {.preferred = preferred_key, .limit_secs = 90});
    // Checked before the result is used; otherwise a cancelled request would be taken for an
    // ordinary failure and stored as the kIncomplete text.
    if (cancel.cancelled()) return fail_cancelled();
    summary = r ? llm::reply_text(*r) : std::string(kIncomplete);
  }
  // Written before the return moves the string away. The fallback text is stored as well, so the
  // file's presence does not prove that the survey succeeded.
  write_explore_summary(workspace, task_id, *summary);
  return std::move(*summary);
}

Outcome<void> explore_before_planning(const turn::TurnServices& services, turn::ToolBackend& tools,
                                      std::optional<std::int64_t> preferred_key, const std::string& task_id,
                                      const std::string& goal, const std::string& workspace,
                                      std::string& project_context, const platform::CancelToken& cancel) {
  // A goal without a tier returns success with project_context untouched, and no message is saved.
  if (!mission::classify_goal_tier(goal, workspace, *services.tool_table)) return {};
  mission::save_task_message(services, task_id, "system", "🔍 Exploring codebase (read-only sub-agent)...");
  auto summary = run_explore_worker(services, tools, preferred_key, task_id, goal, workspace, cancel);
  if (!summary) {
    // The start-up passes a cancel on; any other failure only skips the survey.
    if (cancel.cancelled()) return fail_cancelled();
    log::error("[VR-Explore] ⚠️ Skipped: {}", summary.error().message);
    return {};
  }
  // Only the first 4000 characters enter the context, cut by character so no UTF-8 sequence is
  // split; the worker has already handed the whole summary to the brain file.
  project_context += "\n\n[EXPLORE SUMMARY]\n" + std::string(utf8::take(*summary, 4000)) + "\n";
  mission::save_task_message(services, task_id, "system",
                             "✅ Explore complete — summary available for planning and execution.");
  return {};
}

}  // namespace varnel::agent
