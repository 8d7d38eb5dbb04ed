// What a summary compaction asks the model: the summarizer's system text, the two forms
// of the request over a conversation, and the quality check of the answer. Pure.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace varnel::protocol {
class Conversation;
struct ChatMessage;
}  // namespace varnel::protocol

namespace varnel::context {

extern const std::string_view kSummarizerSystemPrompt;

// One message as a "[role] text" line, or none when it carries nothing to summarise.
std::optional<std::string> summarize_chat_message(const json& message);
std::optional<std::string> summarize_chat_message(const protocol::ChatMessage& message);
std::string summary_request(std::string_view goal, const protocol::Conversation& messages);
std::string summary_request_excluding_checkpoints(std::string_view goal, const protocol::Conversation& messages);
bool summary_has_required_sections(std::string_view summary);

}  // namespace varnel::context
