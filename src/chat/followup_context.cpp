/*
 * Holds a follow-up's messages to a size the model can take. Each pass turns older images into
 * text, measures the list, reports the usage and then does at most one of two things: compact the
 * list, or append reminders of files read and evidence gathered. Compaction saves the old
 * messages, asks a model for a summary and rebuilds the list around it. Sizes, counters and
 * messages all live in the shared FollowupState, so the order of steps within a pass matters.
 */
#include "chat/followup_context.hpp"

#include <fmt/format.h>

#include "agent/context_prompt.hpp"
#include "context/brain_files.hpp"
#include "context/compaction.hpp"
#include "context/intent.hpp"
#include "context/summary_request.hpp"
#include "context/token_budget.hpp"
#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "mission/artifact_graph.hpp"
#include "mission/task_ops.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "protocol/chat_message.hpp"

namespace varnel::chat {

using protocol::ChatMessage;

namespace {

ChatMessage ctx_user_text(std::string text) { return ChatMessage::user(std::move(text)); }

// No selectable key gives nullopt, which leaves the request without a preferred key.
std::optional<std::int64_t> ctx_compaction_key(const turn::TurnServices& services) {
  static const llm::LlmSettings defaults;
  auto key = llm::select_compaction_key(services.db, services.model.settings ? *services.model.settings : defaults);
  return key ? key->key_id : std::nullopt;
}

void ctx_measure(FollowupState& s) { s.total_chars = context::message_totals(s.messages).chars; }

void ctx_compact(FollowupState& s, turn::TurnServices& services) {
  // Raised first because the new number labels the stored note, the saved history, the checkpoint
  // file and the checkpoint message alike.
  s.compaction_count += 1;
  mission::save_task_message(services, s.task_id, "system",
                             fmt::format("🗜️ Compacting context (#{})", s.compaction_count));
  const std::string history = context::save_precompaction_history(s.workspace, s.messages, s.compaction_count);
  const std::string request = context::summary_request(s.goal, s.messages);
  auto prompt = protocol::Conversation::prompt(std::string(context::kSummarizerSystemPrompt), request);
  auto reply = llm::ask_model(services.model, prompt, nullptr, llm::WholeReply{},
                              {.preferred = ctx_compaction_key(services), .tier = "compress", .limit_secs = 90});
  // A failed summary doesn't stop the compaction: a fixed sentence takes its place, and the
  // history saved above still holds the details.
  const std::string summary = reply ? llm::reply_text(*reply) : std::string("Context compacted.");
  (void)context::write_brain_file(s.workspace, fmt::format("checkpoint_followup_{}.md", s.compaction_count), summary);
  // Both kept messages are copied out of the list, because assign replaces it below.
  ChatMessage first = s.messages.empty() ? ChatMessage::system("") : s.messages[0];
  ChatMessage last_user = ctx_user_text(s.message);
  for (auto it = s.messages.messages().rbegin(); it != s.messages.messages().rend(); ++it)
    if (it->has_role("user")) {
      last_user = *it;
      break;
    }
  protocol::Conversation::Messages rebuilt;
  rebuilt.push_back(std::move(first));
  rebuilt.push_back(context::session_checkpoint(summary, s.compaction_count, history));
  rebuilt.push_back(std::move(last_user));
  s.messages.assign(std::move(rebuilt));
  // The rebuilt list has at most six messages: prompt, checkpoint, user message, this reminder,
  // working memory and evidence. That stays under the minimum of seven that
  // maintain_followup_context asks for, so compaction can't repeat until more messages arrive.
  s.messages.push_back(ctx_user_text(context::task_reminder(s.goal, s.original_goal)));
  if (auto w = followup_working_memory(s); !w.empty()) s.messages.push_back(ctx_user_text(std::move(w)));
  if (auto e = followup_evidence_blocks(s); !e.empty()) s.messages.push_back(ctx_user_text(std::move(e)));
  ctx_measure(s);
}

}  // namespace

namespace {

// The parts' texts, each image as a note that it was seen.
std::string collapsed_text(const ChatMessage& m) {
  std::string text;
  // A flag is used because testing text for emptiness would lose the line break after an empty
  // first part.
  bool first = true;
  const auto add = [&](const std::string& piece) {
    if (!first) text += "\n";
    text += piece;
    first = false;
  };
  for (const auto& part : m.part_views()) {
    if (part.type == "text")
      add(part.text ? *part.text : std::string());
    else if (part.type == "image_url")
      add("[Image previously processed]");
  }
  return text;
}

}  // namespace

void collapse_old_images(protocol::Conversation& messages) {
  // The newest two messages keep their images: of five, indexes 0 to 2 are examined. Writing i + 2
  // avoids the unsigned wrap that size() - 2 would suffer on a shorter list.
  for (std::size_t i = 0; i + 2 < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (!m.has_parts()) continue;
    auto collapsed = ChatMessage::of(std::string(m.role_or("user")), collapsed_text(m));
    messages.edit(i, [&](ChatMessage& e) { e = std::move(collapsed); });
  }
}

std::uint64_t compaction_threshold(const std::string& model_name) {
  const std::uint64_t window = context::model_context_window(model_name);
  const std::uint64_t reserve = context::model_output_reserve(model_name);
  // Guards the unsigned subtraction; a reserve as large as the window gives a threshold of 0.
  // Otherwise four fifths of the rest is used, so a window of 128000 and a reserve of 8000 give
  // 96000.
  const std::uint64_t left = window > reserve ? window - reserve : 0;
  return left * 80 / 100;
}

std::string followup_working_memory(const FollowupState& s) {
  return agent::render_working_memory(s.tool_state.read_cache);
}

std::string followup_evidence_blocks(const FollowupState& s) {
  std::string evidence = agent::render_evidence_ledger(s.tool_state.evidence);
  std::string artifacts =
      s.tool_state.artifacts.empty() ? std::string() : mission::render_artifact_graph(s.tool_state.artifacts);
  if (evidence.empty()) return artifacts;
  if (artifacts.empty()) return evidence;
  return evidence + "\n\n" + artifacts;
}

void maintain_followup_context(FollowupState& s) {
  turn::TurnServices& services = *s.services;
  // Images go first, so that the measurement, the reported usage and the compaction decision all
  // describe the list as it will be sent.
  collapse_old_images(s.messages);
  ctx_measure(s);
  s.window_chars = context::model_context_window(s.model_name);
  s.usage_percent = context::context_usage_percent(s.total_chars, static_cast<std::uint32_t>(s.window_chars));
  if (services.app)
    services.app->emit(platform::events::ContextUsage{s.task_id, s.usage_percent, s.total_chars, s.window_chars});
  const std::uint64_t threshold = compaction_threshold(s.model_name);
  if (s.total_chars > threshold && s.messages.size() >= 7) {
    ctx_compact(s, services);
    return;
  }
  // Runs on iterations 5, 10, 15 and so on. The size is tested again because a list over the
  // threshold but shorter than seven messages gets here, and shouldn't grow further.
  if (s.iteration % 5 == 0 && !s.tool_state.read_cache.empty() && s.total_chars <= threshold) {
    s.messages.push_back(ctx_user_text(followup_working_memory(s)));
    if (!s.tool_state.artifacts.empty()) s.messages.push_back(ctx_user_text(followup_evidence_blocks(s)));
  }
}

}  // namespace varnel::chat
