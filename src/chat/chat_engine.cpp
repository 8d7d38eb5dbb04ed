/*
 * Runs one chat turn from stored history to final text. The newest rows become a conversation
 * behind a system prompt; then the model is asked again and again, with its tool calls and their
 * results appended to that same conversation, until it answers without calls. The schemas sent to
 * the model also yield the set of names run_offered_tool accepts, so what is shown and what may
 * run come from one list. A refused or failed tool call goes back to the model as text, while a
 * failed model request ends the turn.
 */
#include "chat/chat_engine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "chat/chat_prompt.hpp"
#include "chat/chat_turn_tools.hpp"
#include "core/failure.hpp"
#include "core/json_depth.hpp"
#include "core/utf8.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "llm/wire.hpp"
#include "platform/event_catalogue.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/conversation.hpp"
#include "protocol/tool_call.hpp"
#include "store/db_state.hpp"
#include "store/key_rows.hpp"
#include "tools/tool_road.hpp"

namespace varnel::chat {

using protocol::ChatMessage;

namespace {

using platform::events::ChatStream;

// Without an app the events are dropped and the turn runs on unchanged.
void emit_chat(const turn::TurnServices& s, const ChatStream& e) {
  if (s.app) s.app->emit(e);
}

}  // namespace

protocol::Conversation chat_request_messages(const std::string& system_prompt,
                                             const std::vector<store::ChatHistoryRow>& history,
                                             const ChatImages& images) {
  protocol::Conversation out;
  out.push_back(ChatMessage::system(system_prompt));
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& row = history[i];
    if (row.role == "tool") continue;
    // The index counts tool rows too, so a user row followed by a tool row is not the last one and
    // goes out without the images. Earlier user rows carry just their stored text.
    if (i + 1 == history.size() && row.role == "user" && images && !images->empty()) {
      out.push_back(ChatMessage::user_with_images(row.content, *images));
      continue;
    }
    out.push_back(ChatMessage::of(row.role, row.content));
  }
  return out;
}

Result<std::string> run_chat_turn(turn::TurnServices& services, const std::string& conversation_id,
                                  const std::optional<std::string>& workspace, const ChatImages& images,
                                  const platform::CancelToken& cancel) {
  auto& model = services.model;
  std::vector<store::ChatHistoryRow> history;
  {
    // The guard lives in this block alone, so the lock is free again before the prompt, the key
    // choice and the tools, which work with the same database.
    VR_TRY(g, services.db.lock(store::kDbLockFailed));
    VR_TRY(rows, store::chat_history_newest_first(g.conn(), conversation_id, kChatHistoryRows));
    history = std::move(rows);
  }
  // The query takes the newest 30 rows, so that the limit cuts off the old end; the model needs
  // them oldest first.
  std::reverse(history.begin(), history.end());
  std::string last_user;
  // The newest user row decides the chat mode and the skills lookup. It stays empty if none of the
  // loaded rows is the user's.
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->role == "user") {
      last_user = it->content;
      break;
    }

  ChatPrompt prompt = build_chat_prompt(services, workspace, last_user, cancel);
  protocol::Conversation messages = chat_request_messages(prompt.system_prompt, history, images);
  // The offered list is written once for every request of the turn.
  const std::optional<llm::ToolsText> tools_text =
      prompt.tools.is_null() ? std::nullopt : std::optional(llm::ToolsText::of(prompt.tools));
  const auto offered = offered_tool_names(prompt.tools);

  const auto& settings = model.settings ? *model.settings : llm::default_settings();
  VR_TRY(key, llm::select_chat_keys(services.db, std::nullopt, settings));
  if (key.api_key.empty() && key.base_url.find("localhost") == std::string::npos) return fail(std::string(kNoChatKey));

  // The reply is read whole; its pieces go out after it, each as the turn's news.
  const llm::ChatReplyPieces pieces{
      key, [&](std::string_view piece) {
        emit_chat(services, {.conversation_id = conversation_id, .token = std::string(piece), .done = false});
      }};
  std::string final_reply;
  // With a limit of 15, n runs from 0 to 14. If the reply at n = 14 still asks for tools, they
  // run, the loop ends and the turn succeeds with an empty final_reply.
  for (std::int32_t n = 0; n < prompt.max_iterations; ++n) {
    // Checked before each request; the same token also goes into the model request and the tool
    // calls, so a stop can reach those as well.
    if (cancel.cancelled()) return fail("Stopped.");
    // Nothing the turn did since a failed sync is kept: it goes no further.
    if (auto failed = services.db.sync_failure()) return fail(std::move(*failed));
    emit_chat(services, {.conversation_id = conversation_id, .status = "thinking", .turn = n});
    auto reply = llm::ask_model(model, messages, tools_text ? &*tools_text : nullptr, pieces, {.cancel = &cancel});
    if (!reply) return fail(std::move(reply.error().message));
    if (reply->tool_calls.empty()) {
      final_reply = std::move(reply->text);
      break;
    }
    auto echoed = ChatMessage::assistant(std::move(reply->text));
    // The calls are copied, not moved, because the loop below still reads them. The assistant
    // message has to enter the conversation before its tool results, which refer to its calls by
    // id.
    echoed.tool_calls = reply->tool_calls;
    messages.push_back(std::move(echoed));
    for (auto& call : reply->tool_calls) {
      const std::string& name = call.name;
      const std::string& id = call.id;
      emit_chat(services, {.conversation_id = conversation_id, .tool_name = name, .tool_status = "start"});
      json args = tools::call_arguments(call.arguments);
      // No workspace is passed as "", and the conversation's id serves as the scope.
      auto out =
          run_offered_tool(services, offered, name, std::move(args), workspace.value_or(""), conversation_id, cancel);
      emit_chat(services, {.conversation_id = conversation_id, .tool_name = name, .tool_status = "done"});
      // Every call gets a result under its own id, refusals included, so no call in the
      // conversation is left unanswered.
      messages.push_back(ChatMessage::tool_result(id, std::move(out.text)));
    }
  }

  // The stream's end waits for the reply's row: the caller stores it, then ends it.
  if (key.key_id) {
    // A rough estimate from the bytes of the final reply: 2000 bytes give 2000 / 4 + 100 = 600, an
    // empty reply gives 100. A failed lock or charge is ignored, since the reply is already
    // complete. Turns that fail earlier never get here.
    auto estimate = static_cast<std::int64_t>(final_reply.size() / 4 + 100);
    if (auto g = services.db.lock(store::kDbLockFailed)) (void)store::charge_api_key(g->conn(), estimate, *key.key_id);
  }
  return final_reply;
}

}  // namespace varnel::chat
