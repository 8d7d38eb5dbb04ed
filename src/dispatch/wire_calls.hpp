// The tool calls of an assistant message on the wire (protocol::wire_arguments gives
// the form) as protocol::ToolCall values, and back. The argument texts move
// between the two, never copied: a call's arguments may be megabytes long. Plain
// functions on the caller's values; any thread.
#pragma once
#include <vector>

#include "core/json.hpp"
#include "protocol/tool_call.hpp"

namespace varnel::dispatch {

// One ToolCall per element of `calls` (a JSON array; anything else gives none), in
// order: a member that is not a text reads as empty, missing arguments as "{}". The
// argument texts are moved out of `calls`, which keeps its shape.
std::vector<protocol::ToolCall> take_wire_calls(json& calls);
// Moves the argument texts of `taken` back into the `calls` they were taken from.
void restore_wire_arguments(json& calls, std::vector<protocol::ToolCall>& taken);

}  // namespace varnel::dispatch
