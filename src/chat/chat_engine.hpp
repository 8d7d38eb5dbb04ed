// The chat turn engine: one answer to the latest user message of a conversation, as the
// persona or in the light coding mode, alternating model requests and the tools it
// offered until a reply without tool calls or the iteration limit. Progress goes out as
// `chat-stream` events; the reply (or an error text) is returned and nothing is stored.
// Runs on the caller's thread for the turn's life; the services are the caller's.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "protocol/conversation.hpp"
#include "protocol/tool_call.hpp"
#include "store/messages.hpp"
#include "turn/turn_services.hpp"

namespace varnel::chat {

using ChatImages = std::optional<std::vector<std::string>>;

inline constexpr std::string_view kNoChatKey = "No API key configured. Add a key in Settings → Key Pool.";
inline constexpr std::int64_t kChatHistoryRows = 30;

// The request's messages: the system prompt, then the history oldest first without its
// tool rows; the images go with the last row when it is the user's. Stored tool calls
// are not replayed, since their answers are not.
protocol::Conversation chat_request_messages(const std::string& system_prompt,
                                             const std::vector<store::ChatHistoryRow>& history,
                                             const ChatImages& images);

Result<std::string> run_chat_turn(turn::TurnServices& services, const std::string& conversation_id,
                                  const std::optional<std::string>& workspace, const ChatImages& images,
                                  const platform::CancelToken& cancel);

}  // namespace varnel::chat
