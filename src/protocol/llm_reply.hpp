// One model reply as the loop reads it: its text, its finished tool calls, why it ended
// and what it cost, and a plain reply's message as it came. Built by the reply readers (streamed and plain) at the
// wire's edge; a plain value, moved into the conversation once the round has used it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/chat_message.hpp"
#include "protocol/tool_call.hpp"

namespace varnel::protocol {

struct TokenUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double cost = 0;
};

struct LlmReply {
  std::string text;
  std::vector<ToolCall> tool_calls;
  // The reply carried a `tool_calls` list, even an empty one (or one whose calls all
  // lacked a name): a tool step to the loops that tell it from a text answer.
  bool tool_calls_listed = false;
  std::string finish_reason;  // empty: the server sent none
  TokenUsage usage;
  // A plain reply's assistant message as the server sent it (its calls' arguments too,
  // and members the type does not name), which a loop sends back in its history as it
  // came; none when the reply held no message object. A streamed reply's loop builds its
  // own from the text and the calls.
  std::optional<ChatMessage> message;
};

}  // namespace varnel::protocol
