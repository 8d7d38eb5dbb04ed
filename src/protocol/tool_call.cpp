#include "protocol/tool_call.hpp"

namespace varnel::protocol {
namespace {

std::string text_member(const json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return {};
}

json* arguments_text(json& call) {
  json* a = wire_arguments(call);
  return a && a->is_string() ? a : nullptr;
}

}  // namespace

json wire_call_id(const json& call) {
  if (!call.is_object()) return nullptr;
  auto id = call.find("id");
  return id == call.end() ? json(nullptr) : *id;
}

std::vector<ToolCall> take_wire_calls(json& calls) {
  std::vector<ToolCall> out;
  if (!calls.is_array()) return out;
  out.reserve(calls.size());
  for (auto& call : calls) {
    ToolCall c;
    c.id = text_member(call, "id");
    if (call.is_object() && call.contains("function")) c.name = text_member(call["function"], "name");
    if (json* args = arguments_text(call)) c.arguments = std::move(args->get_ref<std::string&>());
    else c.arguments = "{}";
    out.push_back(std::move(c));
  }
  return out;
}

void restore_wire_arguments(json& calls, std::vector<ToolCall>& taken) {
  if (!calls.is_array()) return;
  for (std::size_t i = 0; i < calls.size() && i < taken.size(); ++i)
    if (json* args = arguments_text(calls[i])) args->get_ref<std::string&>() = std::move(taken[i].arguments);
}

}  // namespace varnel::protocol
