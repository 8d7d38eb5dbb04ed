/*
 * Builds whole tool calls from streamed deltas, once over typed calls and once over a JSON list. A
 * delta is reduced to views, target_position picks the entry it belongs to, and the entry's id and
 * type are replaced, its name merged and its arguments appended. Entries may stay nameless while
 * the stream runs; finish_tool_calls drops them, so it belongs after the last delta. Both forms
 * share target_position and merge_name, which keeps their placement and naming rules the same.
 */
#include "llm/tool_calls.hpp"

#include <string>

#include "core/utf8.hpp"

namespace varnel::llm {

namespace {

const std::string* text_at(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string_view> view_at(const json& obj, const char* key) {
  if (const std::string* s = text_at(obj, key)) return std::string_view(*s);
  return std::nullopt;
}

bool non_empty(const std::optional<std::string_view>& s) { return s && !s->empty(); }

// Where the delta goes, or nullopt when it would leave a gap past the bound.
std::optional<std::size_t> target_position(std::size_t size, const ToolCallDelta& d) {
  // An explicit index wins, then a non-empty id opens a new call, and a delta with neither
  // continues the last one. With 2 calls held, an id alone gives position 2, and bare arguments
  // give position 1.
  std::uint64_t p;
  if (d.index)
    p = *d.index;
  else if (non_empty(d.id))
    p = size;
  else
    p = size ? size - 1 : 0;
  // Both tests must hold to refuse: with 300 calls held, index 300 is the next call and passes,
  // while index 301 would leave a gap and is dropped.
  if (p > kMaxToolCallIndex && p > size) return std::nullopt;
  return static_cast<std::size_t>(p);
}

// Servers send the name whole in every delta, growing, or in fragments. Only a piece
// that repeats the name so far (whole or grown) is taken as a resend; any other piece
// is appended, even one the name already contains ("_" in "multi_edit").
void merge_name(std::string& have, std::string_view f) {
  // An empty name is a prefix of anything, so the first piece lands here too. After "read", the
  // piece "read_file" replaces it, while "_file" is appended; both give "read_file".
  if (f.starts_with(have))
    have.assign(f);
  else
    have.append(f);
}

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

void merge_delta(std::vector<protocol::ToolCall>& calls, const ToolCallDelta& d, std::string* whole) {
  auto p = target_position(calls.size(), d);
  if (!p) return;
  // A skipped index leaves default entries in between, which later deltas may still fill.
  if (calls.size() <= *p) calls.resize(*p + 1);
  protocol::ToolCall& e = calls[*p];
  if (non_empty(d.id)) e.id.assign(*d.id);
  if (non_empty(d.type)) e.type.assign(*d.type);
  if (non_empty(d.name)) merge_name(e.name, *d.name);
  if (!d.arguments) return;
  const std::string_view a = *d.arguments;
  // The buffer can be taken over only when nothing has been gathered yet and the view lies wholly
  // inside it; otherwise the text is appended as a copy.
  if (whole && e.arguments.empty() && a.data() >= whole->data() &&
      a.data() + a.size() <= whole->data() + whole->size()) {
    const auto from = static_cast<std::size_t>(a.data() - whole->data());
    // The tail is cut before the front is erased, so only the argument bytes are shifted. From
    // here on `a` and the delta's other views into the buffer are stale, which is why id, type and
    // name are merged above.
    whole->resize(from + a.size());
    whole->erase(0, from);
    e.arguments = std::move(*whole);
    whole->clear();
    return;
  }
  e.arguments.append(a);
}

}  // namespace

void merge_tool_call_delta(std::vector<protocol::ToolCall>& calls, const ToolCallDelta& d) {
  merge_delta(calls, d, nullptr);
}

void merge_tool_call_delta(std::vector<protocol::ToolCall>& calls, const ToolCallDelta& d, std::string& whole) {
  merge_delta(calls, d, &whole);
}

std::vector<protocol::ToolCall> finish_tool_calls(std::vector<protocol::ToolCall> calls) {
  std::vector<protocol::ToolCall> out;
  for (auto& e : calls) {
    if (blank(e.name)) continue;
    if (blank(e.arguments)) e.arguments = "{}";
    out.push_back(std::move(e));
  }
  return out;
}

json tool_calls_json(std::vector<protocol::ToolCall>&& calls) { return protocol::wire_calls(std::move(calls)); }

ToolCallDelta tool_call_delta_of(const json& delta) {
  ToolCallDelta d;
  if (!delta.is_object()) return d;
  // A parsed non-negative number is stored unsigned, but one built from a signed int is not, so
  // both kinds are accepted. An index of -1 counts as absent, and the id then decides the place.
  if (auto idx = delta.find("index");
      idx != delta.end() && idx->is_number_integer() && (idx->is_number_unsigned() || idx->get<std::int64_t>() >= 0))
    d.index = idx->get<std::uint64_t>();
  d.id = view_at(delta, "id");
  d.type = view_at(delta, "type");
  if (auto fn = delta.find("function"); fn != delta.end() && fn->is_object()) {
    d.name = view_at(*fn, "name");
    d.arguments = view_at(*fn, "arguments");
  }
  return d;
}

void merge_tool_call_delta(json& calls, const json& delta) {
  if (!calls.is_array()) calls = json::array();
  const ToolCallDelta d = tool_call_delta_of(delta);
  auto p = target_position(calls.size(), d);
  if (!p) return;
  while (calls.size() <= *p)
    calls.push_back({{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}});
  json& e = calls[*p];
  if (non_empty(d.id)) e["id"] = *d.id;
  if (non_empty(d.type)) e["type"] = *d.type;
  json& ef = e["function"];
  if (non_empty(d.name)) {
    json& h = ef["name"];
    // get_ref throws on a value of another type, so a name that is not a string starts again as
    // empty text.
    if (!h.is_string()) h = std::string();
    merge_name(h.get_ref<std::string&>(), *d.name);
  }
  if (d.arguments) {
    json& cur = ef["arguments"];
    if (!cur.is_string()) cur = std::string();
    cur.get_ref<std::string&>() += *d.arguments;
  }
}

json finish_tool_calls(json calls) {
  json out = json::array();
  if (!calls.is_array()) return out;
  for (auto& e : calls) {
    const std::string* name = e.is_object() && e.contains("function") ? text_at(e["function"], "name") : nullptr;
    if (!name || blank(*name)) continue;
    // Indexing adds a null member when the arguments are absent, and the next line turns that null
    // into "{}" as well.
    json& args = e["function"]["arguments"];
    if (!args.is_string() || blank(args.get_ref<const std::string&>())) args = "{}";
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace varnel::llm
