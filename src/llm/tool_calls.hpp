// Streamed tool-call assembly: folds the partial calls of a streamed reply into whole
// protocol::ToolCall values, one list per reply, owned by the reader of that reply. The
// JSON form serves callers that hold deltas as JSON.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "protocol/tool_call.hpp"

namespace varnel::llm {

// A delta naming a position above this is ignored unless it is the next call of the
// list: a faulty server must not make the list jump to an absurd size, and a long reply
// still keeps every call (the dispatch answers those past its own limit).
inline constexpr std::size_t kMaxToolCallIndex = 256;

// One element of delta.tool_calls, reduced to the members the merge reads. Text views
// point into the chunk being handled; a member of another kind is left empty here.
struct ToolCallDelta {
  std::optional<std::uint64_t> index;  // a non-negative integer
  std::optional<std::string_view> id, type;
  // Read only when `function` is an object.
  std::optional<std::string_view> name, arguments;
};

void merge_tool_call_delta(std::vector<protocol::ToolCall>& calls, const ToolCallDelta& delta);
// The same, where the delta's arguments view a part of `whole`: a call with no argument
// text yet takes that part in `whole`'s own buffer rather than a copy (a long argument
// arrives in one piece), and `whole` is left empty; the delta's other views into it are
// read first, and none may be read after.
void merge_tool_call_delta(std::vector<protocol::ToolCall>& calls, const ToolCallDelta& delta, std::string& whole);
// Drops entries without a name; blank arguments become "{}".
std::vector<protocol::ToolCall> finish_tool_calls(std::vector<protocol::ToolCall> calls);
// The calls as an assistant message carries them; the argument texts are moved, not copied.
json tool_calls_json(std::vector<protocol::ToolCall>&& calls);

// The same on a JSON list of ToolCall objects and JSON deltas.
ToolCallDelta tool_call_delta_of(const json& delta);
void merge_tool_call_delta(json& calls, const json& delta);
json finish_tool_calls(json calls);

}  // namespace varnel::llm
