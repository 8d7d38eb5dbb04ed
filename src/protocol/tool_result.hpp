// A tool's answer to one call as the dispatch hands it to the loop: the call it answers,
// what the call came to, and what the model is shown (a text, or parts). A plain value;
// it becomes the conversation's tool message by a move, so a long output is never copied.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "protocol/chat_message.hpp"
#include "protocol/tool_outcome.hpp"

namespace varnel::protocol {

struct ToolResult {
  std::string call_id;  // the id of the call it answers
  std::string name;     // the tool's name as the answer carries it
  ToolStatus status = ToolStatus::Ok;
  std::string text;
  std::vector<ContentPart> parts{};  // the answer as parts, in place of the text, when any

  // The answer's text when it is one; null for parts.
  const std::string* content_text() const { return parts.empty() ? &text : nullptr; }

  // The conversation's tool message.
  ChatMessage message() && {
    if (parts.empty()) return ChatMessage::tool_result(std::move(call_id), std::move(text), std::move(name));
    auto m = ChatMessage::user_parts(std::move(parts));
    m.role = "tool";
    m.tool_call_id = std::move(call_id);
    m.name = std::move(name);
    return m;
  }
};

}  // namespace varnel::protocol
