#include "chat/followup_context.hpp"

#include <fmt/format.h>

#include "agent/context_prompt.hpp"
#include "agent/neighbours.hpp"
#include "context/compaction.hpp"
#include "context/intent.hpp"
#include "context/summary_request.hpp"
#include "context/token_budget.hpp"
#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "mission/artifact_graph.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "protocol/chat_message.hpp"

namespace varnel::chat {

using protocol::ChatMessage;

namespace {

json ctx_user_text(std::string text) { return ChatMessage::user(std::move(text)).to_json(); }

std::optional<std::int64_t> ctx_compaction_key(const turn::TurnServices& client) {
  static const llm::LlmSettings defaults;
  auto key = llm::select_compaction_key(client.db, client.model.settings ? *client.model.settings : defaults);
  return key ? key->key_id : std::nullopt;
}

void ctx_measure(FollowupState& s) { s.total_chars = context::total_message_chars(s.messages); }

void ctx_compact(FollowupState& s, turn::TurnServices& client) {
  s.compaction_count += 1;
  agent::save_task_message(client, s.task_id, "system",
                           fmt::format("🗜️ Compacting context (#{})", s.compaction_count));
  const std::string history = context::save_precompaction_history(s.workspace, s.messages, s.compaction_count);
  const std::string request = context::summary_request(s.goal, s.messages);
  auto reply = llm::call_llm(client.model, std::string(context::kSummarizerSystemPrompt), request, "compress", 90,
                             ctx_compaction_key(client));
  const std::string summary = reply ? std::move(*reply) : std::string("Context compacted.");
  (void)context::write_brain_file(s.workspace, fmt::format("checkpoint_followup_{}.md", s.compaction_count), summary);
  json first = s.messages.empty() ? ChatMessage::system("").to_json() : s.messages[0];
  json last_user = ctx_user_text(s.message);
  for (auto it = s.messages.rbegin(); it != s.messages.rend(); ++it)
    if (protocol::has_role(*it, "user")) {
      last_user = *it;
      break;
    }
  s.messages = context::session_checkpoint_message(first, summary, last_user, s.compaction_count, history);
  s.messages.push_back(ctx_user_text(context::task_reminder(s.goal, s.original_goal)));
  if (auto w = followup_working_memory(s); !w.empty()) s.messages.push_back(ctx_user_text(std::move(w)));
  if (auto e = followup_evidence_blocks(s); !e.empty()) s.messages.push_back(ctx_user_text(std::move(e)));
  ctx_measure(s);
}

}  // namespace

void collapse_old_images(json& messages) {
  if (!messages.is_array()) return;
  for (std::size_t i = 0; i + 2 < messages.size(); ++i) {
    json& m = messages[i];
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    std::string text;
    bool first = true;
    for (const auto& part : m["content"]) {
      if (!part.is_object()) continue;
      const std::string type = part.contains("type") && part["type"].is_string() ? part["type"].get<std::string>() : "";
      std::optional<std::string> piece;
      if (type == "text")
        piece = part.contains("text") && part["text"].is_string() ? part["text"].get<std::string>() : "";
      else if (type == "image_url")
        piece = "[Image previously processed]";
      if (!piece) continue;
      if (!first) text += "\n";
      text += *piece;
      first = false;
    }
    std::string role(protocol::role_of(m, "user"));
    m = ChatMessage::of(std::move(role), std::move(text)).to_json();
  }
}

std::uint64_t compaction_threshold(const std::string& model_name) {
  const std::uint64_t window = context::model_context_window(model_name);
  const std::uint64_t reserve = context::model_output_reserve(model_name);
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
  turn::TurnServices& client = *s.services;
  collapse_old_images(s.messages);
  ctx_measure(s);
  s.window_chars = context::model_context_window(s.model_name);
  s.usage_percent = context::context_usage_percent(s.total_chars, static_cast<std::uint32_t>(s.window_chars));
  if (client.app)
    client.app->emit(platform::events::ContextUsage{s.task_id, s.usage_percent, s.total_chars, s.window_chars});
  const std::uint64_t threshold = compaction_threshold(s.model_name);
  if (s.total_chars > threshold && s.messages.size() >= 7) {
    ctx_compact(s, client);
    return;
  }
  if (s.iteration % 5 == 0 && !s.tool_state.read_cache.empty() && s.total_chars <= threshold) {
    s.messages.push_back(ctx_user_text(followup_working_memory(s)));
    if (!s.tool_state.artifacts.empty()) s.messages.push_back(ctx_user_text(followup_evidence_blocks(s)));
  }
}

}  // namespace varnel::chat
