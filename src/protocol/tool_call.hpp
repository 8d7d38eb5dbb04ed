// One tool call of an assistant reply, as the round carries it: the id the answer must
// name, the tool's name, the argument text the model sent and, once parsed, the
// arguments. A plain value; owned by whoever holds the reply, moved rather than copied
// (an argument may be megabytes long).
#pragma once
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.hpp"

namespace varnel::protocol {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;          // the model's text, "{}" when it sent none
  json args{};                    // the parsed arguments; null until parsed
  std::string type = "function";  // the wire's call type, sent back as the model gave it
};

// The arguments of a call in its wire form ({"id", "function": {"name", "arguments"}}),
// of whatever type they were sent; null when the call has no function object or the
// function no arguments. A history or a peer's reply is read in place, never copied.
template <class J>
requires std::same_as<std::remove_const_t<J>, json> J* wire_arguments(J& call) {
  if (!call.is_object()) return nullptr;
  auto fn = call.find("function");
  if (fn == call.end() || !fn->is_object()) return nullptr;
  auto a = fn->find("arguments");
  return a == fn->end() ? nullptr : &*a;
}

// The id of a call in its wire form as it came, of whatever type; null when it has none.
json wire_call_id(const json& call);

// One ToolCall per element of `calls` (a JSON array of wire calls; anything else gives
// none), in order: a member that is not a text reads as empty, missing arguments as "{}".
// The argument texts are moved out of `calls`, which keeps its shape.
std::vector<ToolCall> take_wire_calls(json& calls);
// Moves the argument texts of `taken` back into the `calls` they were taken from.
void restore_wire_arguments(json& calls, std::vector<ToolCall>& taken);

// The calls in their wire form ({"function": {"arguments", "name"}, "id", "type"}); the
// texts are moved, not copied, and the list is left empty.
json wire_calls(std::vector<ToolCall>&& calls);
// A list whose every element is of that plain form, with texts for all four members and
// nothing beside, as ToolCalls with their texts moved out; none, and the list left as it
// is, for any other value.
std::optional<std::vector<ToolCall>> take_plain_calls(json& list);

}  // namespace varnel::protocol
