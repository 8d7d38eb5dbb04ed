#include "chat/chat_engine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "chat/chat_prompt.hpp"
#include "chat/chat_turn_tools.hpp"
#include "core/failure.hpp"
#include "core/json_depth.hpp"
#include "core/utf8.hpp"
#include "llm/key_pool.hpp"
#include "llm/stream_reader.hpp"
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

void emit_chat(const turn::TurnServices& s, const ChatStream& e) {
  if (s.app) s.app->emit(e);
}

struct ChatSent {
  std::optional<std::string> body;  // a 2xx body read whole
  std::string error;
};

// One request: the header wait races the turn's token under the client's header limit;
// the body is read to its end under the client's idle limit, without the token.
ChatSent send_chat_request(const turn::TurnServices& s, const llm::ResolvedKey& key, protocol::Conversation& messages,
                           const llm::ToolsText* tools, const platform::CancelToken& cancel) {
  const auto& limits = s.model.settings ? s.model.settings->timeouts : llm::default_settings().timeouts;
  const std::size_t cap = s.model.settings ? s.model.settings->max_reply_bytes : llm::kDefaultMaxReplyBytes;
  const std::string shown = llm::chat_completions_url(key.base_url);
  auto req = llm::post_text(key.base_url + "/chat/completions", llm::key_stream_headers(key.api_key),
                            llm::chat_request_text(messages, true, tools, key.model, true));
  auto transfer = s.model.http->start(std::move(req));
  auto head = transfer->wait_headers(limits.stream_headers, cancel);
  if (!head) {
    if (head.error().kind == platform::HttpErrorKind::Cancelled || cancel.cancelled())
      return {std::nullopt, cancelled_failure().message};
    return {std::nullopt,
            fmt::format("LLM request failed via chat model={} POST {}: {}", key.model, shown, head.error().message)};
  }
  const auto body_token = platform::CancelToken::never();
  if (!head->success()) {
    transfer->end_body_after(llm::kRefusedBodyBytes);
    auto refused = transfer->read_all(limits.refused_body, body_token);
    std::string text = refused ? llm::body_text(*refused) : std::string();
    return {std::nullopt, fmt::format("LLM API error {} via chat model={} POST {}: {}", head->status, key.model, shown,
                                      llm::first_chars(text, llm::kErrorBodyChars))};
  }
  std::string body;
  for (;;) {
    auto piece = transfer->next(limits.stream_idle, body_token);
    if (piece.kind == platform::BodyPiece::Data) {
      if (body.size() + piece.data.size() > cap)
        return {std::nullopt, fmt::format("LLM reply rejected: the reply body exceeds the limit of {} bytes", cap)};
      body += piece.data;
      continue;
    }
    if (piece.kind == platform::BodyPiece::End) return {std::move(body), ""};
    if (piece.kind == platform::BodyPiece::Timeout)
      return {std::nullopt, fmt::format("LLM stream timeout: no response for {}s. The model may be overloaded.",
                                        std::chrono::duration_cast<std::chrono::seconds>(limits.stream_idle).count())};
    return {std::nullopt, piece.error.empty() ? std::string("error decoding response body") : piece.error};
  }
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
    if (i + 1 == history.size() && row.role == "user" && images && !images->empty()) {
      out.push_back(ChatMessage::user_with_images(row.content, *images));
      continue;
    }
    out.push_back(ChatMessage::of(row.role, row.content));
  }
  return out;
}

// The turn's line rules are its own: only "data: " lines count, and pieces after the
// end marker still do. Those lines are read by the model client's stream reader, without
// its limits (the body is capped whole as it arrives).
ChatReply parse_chat_reply(std::string_view body, const std::function<void(const std::string&)>& on_token) {
  llm::SseReplyParser parser(
      [&](std::string_view piece) {
        if (on_token) on_token(std::string(piece));
      },
      {.line_bytes = SIZE_MAX, .reply_bytes = SIZE_MAX});
  const std::string text = llm::body_text(body);
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data: ")) continue;
    kept.assign(line).push_back('\n');
    parser.feed(kept);
  }
  parser.end();
  auto reply = parser.finish();
  ChatReply r;
  r.text = std::move(reply.text);
  r.tool_calls = std::move(reply.tool_calls);
  return r;
}

Result<std::string> run_chat_turn(turn::TurnServices& services, const std::string& conversation_id,
                                  const std::optional<std::string>& workspace, const ChatImages& images,
                                  const platform::CancelToken& cancel) {
  auto& model = services.model;
  std::vector<store::ChatHistoryRow> history;
  {
    VR_TRY(g, services.db.lock(store::kDbLockFailed));
    VR_TRY(rows, store::chat_history_newest_first(g.conn(), conversation_id, kChatHistoryRows));
    history = std::move(rows);
  }
  std::reverse(history.begin(), history.end());
  std::string last_user;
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

  std::string final_reply;
  for (std::int32_t n = 0; n < prompt.max_iterations; ++n) {
    if (cancel.cancelled()) return fail("Stopped.");
    // Nothing the turn did since a failed sync is kept: it goes no further.
    if (auto failed = services.db.sync_failure()) return fail(std::move(*failed));
    emit_chat(services, {.conversation_id = conversation_id, .status = "thinking", .turn = n});
    auto sent = send_chat_request(services, key, messages, tools_text ? &*tools_text : nullptr, cancel);
    if (!sent.body) return fail(std::move(sent.error));
    auto reply = parse_chat_reply(*sent.body, [&](const std::string& piece) {
      emit_chat(services, {.conversation_id = conversation_id, .token = piece, .done = false});
    });
    if (reply.tool_calls.empty()) {
      final_reply = std::move(reply.text);
      break;
    }
    auto echoed = ChatMessage::assistant(std::move(reply.text));
    echoed.tool_calls = reply.tool_calls;
    messages.push_back(std::move(echoed));
    for (auto& call : reply.tool_calls) {
      const std::string& name = call.name;
      const std::string& id = call.id;
      emit_chat(services, {.conversation_id = conversation_id, .tool_name = name, .tool_status = "start"});
      json args = tools::call_arguments(call.arguments);
      auto out =
          run_offered_tool(services, offered, name, std::move(args), workspace.value_or(""), conversation_id, cancel);
      emit_chat(services, {.conversation_id = conversation_id, .tool_name = name, .tool_status = "done"});
      messages.push_back(ChatMessage::tool_result(id, std::move(out.text)));
    }
  }

  // The stream's end waits for the reply's row: the caller stores it, then ends it.
  if (key.key_id) {
    auto estimate = static_cast<std::int64_t>(final_reply.size() / 4 + 100);
    if (auto g = services.db.lock(store::kDbLockFailed)) (void)store::charge_api_key(g->conn(), estimate, *key.key_id);
  }
  return final_reply;
}

}  // namespace varnel::chat
