// One model reply as the loop reads it: its text, its finished tool calls, why it ended
// and what it cost. Built by the reply readers (streamed and plain) at the wire's edge;
// a plain value, moved into the conversation once the round has used it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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
};

}  // namespace varnel::protocol
