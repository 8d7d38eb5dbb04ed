/*
 * Shrinks a run's message list before it outgrows the model's window. check_context_budget
 * measures the list into LoopState, chooses between a summary, a rule-based trim and leaving it
 * alone, and may then append reminders of the work so far. compact_before_call later builds on the
 * same measurement, adds what was appended since, and trims by stages against the model of the
 * first candidate key. Both change s.messages in place, so a rewrite in the first step has to be
 * followed by measure before the totals are read again.
 */
#include "agent/compaction_step.hpp"

#include "agent/context_prompt.hpp"
#include "agent/loop_support.hpp"
#include "agent/startup.hpp"
#include "context/brain_files.hpp"
#include "context/compaction.hpp"
#include "context/intent.hpp"
#include "context/summary_request.hpp"
#include "context/token_budget.hpp"
#include "core/log.hpp"
#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "mission/artifact_graph.hpp"
#include "mission/project_config.hpp"
#include "mission/task_ops.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "protocol/chat_message.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {

// Used when the summary request fails. Its 18 bytes are below both length floors in
// run_summary_compaction, so unless a retry replaces it the attempt counts as a bad summary and
// the conversation is not rebuilt.
constexpr std::string_view kFailedSummary = "Context compacted.";

// The character threshold of the trigger without the v2 switch.
std::uint64_t char_threshold(const LoopState& s) {
  const std::uint64_t reserve = context::model_output_reserve(s.model_name);
  // The values are unsigned, so the guard keeps a reserve larger than the window from wrapping
  // around. A window of 400000 with a reserve of 80000 gives 256000. s.window_chars must be set
  // first, which check_context_budget does.
  return (s.window_chars > reserve ? s.window_chars - reserve : 0) * 80 / 100;
}

// The iteration and message count stored beside the totals tell current_tokens which part of the
// list they cover.
void measure(LoopState& s) {
  const auto totals = context::message_totals(s.messages);
  s.total_chars = totals.chars;
  s.total_tokens = totals.tokens;
  s.measured_in = s.iteration;
  s.measured_count = s.messages.size();
}

// The token estimate of the list now. What runs between this iteration's context check
// and the call only appends (a reinjected memory, the user's feedback, node preferences),
// so the measured count stands for the messages it saw and only the rest are counted.
std::uint64_t current_tokens(LoopState& s) {
  // Totals from another iteration, or from a list that has since become shorter, cannot be
  // extended, so everything is counted again.
  if (s.measured_in != s.iteration || s.messages.size() < s.measured_count)
    return context::message_totals(s.messages).tokens;
  // If 40 messages measured 50000 tokens and two more worth 300 followed, just those two are
  // estimated and the result is 50300.
  const auto& list = s.messages.messages();
  return s.total_tokens +
         context::estimate_message_tokens(std::span<const protocol::ChatMessage>(list).subspan(s.measured_count));
}

// The blocks are drawn from the tool state and the failed directions, not from the messages, so
// their content outlives the conversation being replaced.
context::ProjectBlocks render_blocks(const LoopState& s) {
  const auto& t = s.tool_state;
  return {render_working_memory(t.read_cache), mission::render_artifact_graph(t.artifacts),
          render_evidence_ledger(t.evidence), render_recovery_context(s.failed_directions, t.artifacts)};
}

// The user's latest request to keep after a rebuild; checkpoints do not count.
ChatMessage anchor_message(const LoopState& s) {
  // Searches from the newest message back. A user message without text content is taken as it is,
  // since there is no text to hold the checkpoint marker.
  for (std::size_t i = s.messages.size(); i-- > 0;) {
    const ChatMessage& m = s.messages[i];
    if (!m.has_role("user")) continue;
    const std::string* c = m.content_text();
    if (!c || !c->starts_with(context::kCheckpointMarker)) return m;
  }
  return ChatMessage::user("Execute this task: " + s.goal);
}

std::optional<std::int64_t> compaction_key(const turn::TurnServices& services) {
  static const llm::LlmSettings defaults;
  auto key = llm::select_compaction_key(services.db, services.model.settings ? *services.model.settings : defaults);
  return key ? key->key_id : std::nullopt;
}

// Works without a model call, for when summaries are switched off. The totals are measured again
// only if something was saved; otherwise they still hold.
void micro_compact_fallback(LoopState& s) {
  const std::uint64_t saved = context::micro_compact(s.messages, s.compaction);
  if (saved == 0) return;
  measure(s);
  log::error("[VR-Compact] 🧹 Fallback micro-compact: saved ~{}K chars (now {}K)", saved / 1000,
             s.total_chars / 1000);
}

// Fires on every fifth iteration, such as 10 or 15, and only while the list is at or below the
// character threshold. With an empty read cache the artifacts and evidence are left out as well.
// The appended messages come after the measurement, so current_tokens counts them as the tail.
void reinject_working_memory(LoopState& s) {
  const auto& t = s.tool_state;
  if (s.iteration % 5 != 0 || t.read_cache.empty() || s.total_chars > char_threshold(s)) return;
  s.messages.push_back(ChatMessage::user(render_working_memory(t.read_cache)));
  if (!t.artifacts.empty()) s.messages.push_back(ChatMessage::user(mission::render_artifact_graph(t.artifacts)));
  if (auto e = render_evidence_ledger(t.evidence); !e.empty()) s.messages.push_back(ChatMessage::user(std::move(e)));
}

}  // namespace

void log_compaction_budget(const LoopState& s) {
  const std::uint64_t window = context::model_context_window(s.model_name);
  const std::uint64_t reserve = context::model_output_reserve(s.model_name);
  // This figure is the window less the reserve; the trigger in char_threshold fires earlier, at 80
  // percent of it.
  log::error("[VR-Compact] Model '{}' → window={}K chars, overflow at {}K", s.model_name, window / 1000,
             (window > reserve ? window - reserve : 0) / 1000);
}

void run_summary_compaction(LoopState& s, const turn::TurnServices& services) {
  // The number is taken before the outcome is known, so a failed attempt uses one up too and the
  // next history file gets a new number.
  const std::uint32_t n = ++s.compaction_count;
  // Set before the request, so a failed attempt also starts the wait that check_context_budget
  // enforces between compactions.
  s.last_compaction_iteration = s.iteration;
  const bool v2 = s.compaction_v2;
  mission::save_task_message(services, s.task_id, "system",
                             "🗜️ Compacting context #" + std::to_string(n) + (v2 ? " (v2)" : "") + "...");
  mission::emit_task_update(services, s.task_id, std::nullopt, "running",
                            "🗜️ Context compaction #" + std::to_string(n) + " — preserving session state...",
                            std::nullopt);
  const protocol::Conversation& history = s.messages;
  // The history is saved before anything below rewrites the list, which `history` merely refers
  // to.
  s.history_path = context::save_precompaction_history(s.workspace, history, n);
  if (!s.history_path.empty()) log::error("[VR-Compact] 💾 Full history saved to {}", s.history_path);

  const auto key = compaction_key(services);
  // Both attempts share this path and the same preferred key, each with its own limit of 90
  // seconds. An empty result means the request failed.
  auto summarise = [&](const std::string& request) -> std::optional<std::string> {
    auto prompt = protocol::Conversation::prompt(std::string(context::kSummarizerSystemPrompt), request);
    auto r = llm::ask_model(services.model, prompt, nullptr, llm::WholeReply{},
                            {.preferred = key, .tier = "compress", .limit_secs = 90});
    if (r) return llm::reply_text(*r);
    return std::nullopt;
  };
  std::string summary = summarise(v2 ? context::summary_request_excluding_checkpoints(s.goal, history)
                                     : context::summary_request(s.goal, history))
                            .value_or(std::string(kFailedSummary));
  bool first_passed = false;
  if (v2) {
    first_passed = context::summary_has_required_sections(summary);
    if (!first_passed) {
      log::error("[VR-Compact] v2 summary quality failed — falling back to legacy prompt");
      // If the retry fails too, the first text is kept and left to the length check. A successful
      // retry does not set first_passed, so the rebuild then uses the older layout.
      if (auto again = summarise(context::summary_request(s.goal, history))) summary = std::move(*again);
    }
  }
  // The floors are in bytes. Three bad summaries in a row trip the breaker, after which
  // check_context_budget asks for no more summaries.
  if (summary.size() < (v2 ? 80u : 50u)) {
    if (++s.bad_summaries >= 3) {
      s.auto_compaction_disabled = true;
      log::error("[VR-Compact] 🔌 Circuit breaker TRIPPED — falling back to rule-based trimming");
      mission::save_task_message(services, s.task_id, "system",
                                 "⚠️ Auto-compaction disabled (low quality summaries). Using fallback.");
    }
    // In v2 a bad summary still gets a rule-based trim at once; without v2 the list is left as it
    // was.
    if (v2) {
      const std::uint64_t saved = context::micro_compact(s.messages, s.compaction);
      measure(s);
      log::error("[VR-Compact] v2 aborted rebuild (bad summary); micro-compact saved ~{}", saved);
    }
    return;
  }
  s.bad_summaries = 0;
  (void)context::write_brain_file(s.workspace, "checkpoint_" + std::to_string(n) + ".md", summary);
  // Built apart from s.messages because the system message and the anchor are still read from the
  // old list; replacing it earlier would lose them.
  std::vector<ChatMessage> rebuilt;
  rebuilt.push_back(s.messages.empty() ? ChatMessage::system(s.system_prompt) : s.messages[0]);
  rebuilt.push_back(context::session_checkpoint(summary, n, s.history_path));
  rebuilt.push_back(anchor_message(s));
  const auto blocks = render_blocks(s);
  const bool v2_rebuild = v2 && first_passed;
  if (v2_rebuild) {
    std::string roster = s.agent.soul ? cut_chars(*s.agent.soul, 2500) : std::string();
    for (auto& m :
         context::reinjected_project_context(s.goal, task_mode_name(s.task_mode), s.project_context, roster, blocks))
      rebuilt.push_back(std::move(m));
  } else {
    rebuilt.push_back(ChatMessage::user(context::task_reminder(s.goal, s.original_goal)));
    for (const std::string* b :
         {&blocks.working_memory, &blocks.artifact_graph, &blocks.evidence_ledger, &blocks.recovery_context})
      if (!b->empty()) rebuilt.push_back(ChatMessage::user(*b));
  }
  s.messages.assign(std::move(rebuilt));
  // The rebuild keeps one user message, the environment anchor by now: the user's newest
  // message is fed back again after it.
  s.user_feedback_id = 0;
  // The old totals and count describe the replaced list, and reinject_working_memory reads them
  // next.
  measure(s);
  log::error("[VR-Compact] ✅ Compacted → {} msgs, {}K chars (v2={})", s.messages.size(), s.total_chars / 1000,
             v2_rebuild);
}

void check_context_budget(LoopState& s, const turn::TurnServices& services) {
  measure(s);
  s.window_chars = context::model_context_window(s.model_name);
  if (services.app) {
    services.app->emit(platform::events::ContextUsage{
        s.task_id, context::context_usage_percent(s.total_chars, static_cast<std::uint32_t>(s.window_chars)),
        s.total_chars, s.window_chars});
  }
  s.compaction_v2 = mission::load_project_config(s.workspace).features.compaction_v2;
  const bool needed = s.compaction_v2 ? context::tokens_need_compaction(s.model_name, s.total_tokens)
                                      : s.total_chars > char_threshold(s);
  // After a compaction at iteration 4, iterations 5 and 6 are refused and 7 is the first allowed.
  const bool allowed = s.iteration - s.last_compaction_iteration >= 3 && !s.auto_compaction_disabled;
  // A list of six messages or fewer is not summarised even when over the limit. If the wait is
  // what blocks it, nothing is trimmed here and compact_before_call remains the later check.
  if (needed && allowed && s.messages.size() >= 7)
    run_summary_compaction(s, services);
  else if (needed && s.auto_compaction_disabled)
    micro_compact_fallback(s);
  reinject_working_memory(s);
}

std::uint64_t compact_before_call(LoopState& s, const turn::TurnServices& services) {
  const std::uint64_t before = current_tokens(s);
  // The round's key reads, kept while the pool's rows stand.
  auto* kept = services.model.reads_on(services.db);
  auto candidates = kept ? kept->chat_keys(services.db, s.preferred_key_id)
                         : llm::select_chat_keys_for_call(services.db, s.preferred_key_id);
  // The limit is judged by the first candidate key's model, which need not be s.model_name;
  // without a candidate the name is empty.
  const std::string model = candidates.empty() ? std::string() : candidates.front().model;
  if (!context::tokens_need_compaction(model, before)) return before;
  log::error("[VR-Compact] ⚠️ Proactive compaction triggered (tokens≈{}, messages={})", before,
             s.messages.size());
  mission::save_task_message(services, s.task_id, "system", "🔄 Context approaching limit, compacting...");
  const auto stage = context::staged_compaction(s.messages, model, s.compaction);
  // Counted in full, because the stages may have changed messages that the earlier measurement
  // covered.
  const std::uint64_t after = context::message_totals(s.messages).tokens;
  // Stage 3 gives back its estimate without the success line or the second task message.
  if (stage == 3) return after;
  log::error("[VR-Compact] ✅ Stage {} compaction: {} → {} tokens", stage, before, after);
  mission::save_task_message(services, s.task_id, "system",
                             "✅ Context compacted (stage " + std::to_string(stage) + "): " + std::to_string(before) +
                                 " → " + std::to_string(after) + " estimated tokens");
  return after;
}

}  // namespace varnel::agent
