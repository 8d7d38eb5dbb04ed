// Streamed tool-call assembly: folds the partial calls of a streamed reply into whole
// ToolCall objects, one list per reply, owned by the reader of that reply.
#pragma once
#include <cstddef>

#include "core/json.hpp"

namespace varnel::llm {

// A delta naming a position above this is ignored: a faulty server must not make the
// list grow to an absurd size.
inline constexpr std::size_t kMaxToolCallIndex = 256;

void merge_tool_call_delta(json& calls, const json& delta);
// Drops entries without a name; blank arguments become "{}".
json finish_tool_calls(json calls);

}  // namespace varnel::llm
