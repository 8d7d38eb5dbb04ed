/*
 * Converts tool calls between their wire JSON and ToolCall values, moving the long texts instead
 * of copying them. take_wire_calls accepts malformed calls and fills the gaps, and
 * restore_wire_arguments can put its argument texts back afterwards. take_plain_calls takes a list
 * whole or not at all, and wire_calls builds the JSON form from the values.
 */
#include "protocol/tool_call.hpp"

namespace varnel::protocol {
namespace {

std::string text_member(const json& obj, const char* key) {
  // The presence check must come first: operator[] on a const object is undefined for an absent
  // key.
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return {};
}

json* arguments_text(json& call) {
  json* a = wire_arguments(call);
  return a && a->is_string() ? a : nullptr;
}

// The member `key` of `obj` when it is a text.
json* text_at(json::object_t& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->second.is_string() ? &it->second : nullptr;
}

bool plain_call(json& call) {
  // The exact sizes, with the lookups below, rule out extra members, which a ToolCall could not
  // carry: a call with a fourth member is refused.
  if (!call.is_object() || call.size() != 3) return false;
  auto& members = call.get_ref<json::object_t&>();
  auto fn = members.find("function");
  if (fn == members.end() || !fn->second.is_object() || fn->second.size() != 2) return false;
  auto& f = fn->second.get_ref<json::object_t&>();
  return text_at(members, "id") && text_at(members, "type") && text_at(f, "name") && text_at(f, "arguments");
}

std::string taken_text(json& v) { return std::move(v.get_ref<std::string&>()); }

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
    // Without the contains check, operator[] would insert a null "function" into the caller's
    // call.
    if (call.is_object() && call.contains("function")) c.name = text_member(call["function"], "name");
    // The moved-from member is still a JSON string, which is how restore_wire_arguments finds it
    // again.
    if (json* args = arguments_text(call))
      c.arguments = std::move(args->get_ref<std::string&>());
    else
      c.arguments = "{}";
    out.push_back(std::move(c));
  }
  return out;
}

void restore_wire_arguments(json& calls, std::vector<ToolCall>& taken) {
  if (!calls.is_array()) return;
  // Pairs by place, so neither list may be reordered in between. Arguments that were not a text
  // are skipped, so the "{}" standing in for them is not written back.
  for (std::size_t i = 0; i < calls.size() && i < taken.size(); ++i)
    if (json* args = arguments_text(calls[i])) args->get_ref<std::string&>() = std::move(taken[i].arguments);
}

json wire_calls(std::vector<ToolCall>&& calls) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(calls.size());
  for (auto& e : calls) {
    json fn = json::object();
    fn["name"] = std::move(e.name);
    fn["arguments"] = std::move(e.arguments);
    json c = json::object();
    c["id"] = std::move(e.id);
    c["type"] = std::move(e.type);
    c["function"] = std::move(fn);
    out.push_back(std::move(c));
  }
  calls.clear();
  return out;
}

std::optional<std::vector<ToolCall>> take_plain_calls(json& list) {
  if (!list.is_array()) return std::nullopt;
  // Every call is checked before any text is moved, so a refusal leaves the list intact and the
  // text_at results below are never null.
  for (auto& c : list)
    if (!plain_call(c)) return std::nullopt;
  std::vector<ToolCall> out;
  out.reserve(list.size());
  for (auto& c : list) {
    auto& members = c.get_ref<json::object_t&>();
    auto& f = members["function"].get_ref<json::object_t&>();
    ToolCall call;
    call.id = taken_text(*text_at(members, "id"));
    call.type = taken_text(*text_at(members, "type"));
    call.name = taken_text(*text_at(f, "name"));
    call.arguments = taken_text(*text_at(f, "arguments"));
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace varnel::protocol
