/*
 * Moves a message between its JSON form and the typed fields, and writes it out as compact JSON
 * text. from_json takes each member whose form a field can hold and leaves the others in `rest`;
 * write_message merges the two sets again by key. That writer is one template over two sinks, so
 * the text and its measured size take the same path and stop at the same input. part_views and
 * listed_calls read whichever side holds the member and return pointers into the message, so their
 * results last while it lives unchanged.
 */
#include "protocol/chat_message.hpp"

#include <algorithm>

#include "core/json_text.hpp"
#include "core/utf8.hpp"

namespace varnel::protocol {
namespace {

std::string* text_of(json& v) { return v.is_string() ? &v.get_ref<std::string&>() : nullptr; }

// Null means the key is absent; a member that is present as JSON null comes back as a pointer to
// that null.
const json* member(const json& o, const char* key) {
  auto v = o.find(key);
  return v == o.end() ? nullptr : &*v;
}

// A part of one of the two forms the type holds, with nothing beside: another form (an
// audio part, a part with a cache mark) keeps the whole content as it came.
bool plain_part(const json& p) {
  // The exact size matters because a ContentPart has room for a kind and one text: a third member
  // beside type and text would be lost on the way back.
  if (!p.is_object() || p.size() != 2) return false;
  const json* type = member(p, "type");
  if (!type || !type->is_string()) return false;
  if (*type == "text") {
    const json* v = member(p, "text");
    return v && v->is_string();
  }
  const json* img = *type == "image_url" ? member(p, "image_url") : nullptr;
  // The inner object is held to one member for the same reason: {"url":"u","detail":"low"} has
  // two, so the whole content stays as it came.
  if (!img || !img->is_object() || img->size() != 1) return false;
  const json* url = member(*img, "url");
  return url && url->is_string();
}

// Whether `list` held plain calls, which `out` then holds.
bool take_call_list(json& list, std::optional<std::vector<ToolCall>>& out) {
  out = take_plain_calls(list);
  return out.has_value();
}

// The content as parts when every part is of a plain form; otherwise false, and the
// content is left as it is.
bool take_parts(json& content, std::vector<ContentPart>& out) {
  // An empty array is refused because empty `parts` without a text stands for null content: []
  // taken here would go back as null.
  if (!content.is_array() || content.empty()) return false;
  // All parts are judged before the first is moved. The loop below empties the strings of
  // `content`, so a refusal halfway would leave a damaged list to be kept.
  for (const auto& p : content)
    if (!plain_part(p)) return false;
  out.reserve(content.size());
  for (auto& p : content) {
    if (p["type"] == "text")
      out.push_back({ContentPart::Kind::Text, std::move(p["text"].get_ref<std::string&>())});
    else
      out.push_back({ContentPart::Kind::ImageUrl, std::move(p["image_url"]["url"].get_ref<std::string&>())});
  }
  return true;
}

// The wire text's two sinks: the text itself, and its size.
struct TextSink {
  std::string& out;
  void text(std::string_view t) { out += t; }
  bool str(std::string_view s) {
    if (!utf8::valid(s)) return false;
    json_text::append_string(out, s);
    return true;
  }
  bool value(const json& j) { return json_text::append_compact(out, j); }
};
// Mirrors TextSink call by call, including the UTF-8 test, so a size exists for the messages whose
// text can be written.
struct SizeSink {
  std::size_t n = 0;
  void text(std::string_view t) { n += t.size(); }
  bool str(std::string_view s) {
    if (!utf8::valid(s)) return false;
    n += json_text::string_size(s);
    return true;
  }
  bool value(const json& j) {
    auto size = json_text::compact_size(j);
    if (size) n += *size;
    return size.has_value();
  }
};

// The literals spell each part's keys in sorted order, as the JSON object would: a text part "hi"
// becomes {"text":"hi","type":"text"}.
template <class Sink>
bool write_parts(Sink& out, const std::vector<ContentPart>& parts) {
  out.text("[");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.text(",");
    const auto& p = parts[i];
    if (p.kind == ContentPart::Kind::Text) {
      out.text(R"({"text":)");
      if (!out.str(p.value)) return false;
      out.text(R"(,"type":"text"})");
    } else {
      out.text(R"({"image_url":{"url":)");
      if (!out.str(p.value)) return false;
      out.text(R"(},"type":"image_url"})");
    }
  }
  out.text("]");
  return true;
}

// Keys are in sorted order at both levels: function (arguments, then name), id, type. The
// arguments go out as a JSON string, so the quotes inside them are escaped.
template <class Sink>
bool write_calls(Sink& out, const std::vector<ToolCall>& calls) {
  out.text("[");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    out.text(i ? R"(,{"function":{"arguments":)" : R"({"function":{"arguments":)");
    if (!out.str(c.arguments)) return false;
    out.text(R"(,"name":)");
    if (!out.str(c.name)) return false;
    out.text(R"(},"id":)");
    if (!out.str(c.id)) return false;
    out.text(R"(,"type":)");
    if (!out.str(c.type)) return false;
    out.text("}");
  }
  out.text("]");
  return true;
}

// The members of to_json() in its key order (a kept member in place of the named one of
// the same key), each value written as to_json() holds it.
template <class Sink>
bool write_message(Sink& out, const ChatMessage& m) {
  enum class Named { Kept, Content, Name, Role, CallId, Calls };
  struct Member {
    std::string_view key;
    Named named;
    const json* kept = nullptr;
  };
  std::vector<Member> members;
  if (m.rest.is_object()) {
    members.reserve(m.rest.size() + 5);
    for (const auto& [k, v] : m.rest.get_ref<const json::object_t&>()) members.push_back({k, Named::Kept, &v});
  } else if (!m.rest.is_null()) {
    // A `rest` that is neither an object nor null has no members to merge, so the writer gives up
    // before the first byte.
    return false;
  }
  // A key already in `rest` is skipped, so each key is written once and the kept form wins over
  // the field.
  const auto named = [&](std::string_view key, Named n, bool present) {
    if (present && !m.in_rest(key)) members.push_back({key, n});
  };
  named("content", Named::Content, !m.no_content);
  named("name", Named::Name, m.name.has_value());
  named("role", Named::Role, !m.no_role);
  named("tool_call_id", Named::CallId, m.tool_call_id.has_value());
  named("tool_calls", Named::Calls, m.tool_calls.has_value());
  // The named members were appended behind the kept ones, so the merged list needs sorting: a kept
  // "id" beside content and role gives content, id, role. Keys are unique here, so an unstable
  // sort still yields one order.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  out.text("{");
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& e = members[i];
    if (i) out.text(",");
    if (!out.str(e.key)) return false;
    out.text(":");
    bool ok = true;
    switch (e.named) {
      case Named::Kept:
        ok = out.value(*e.kept);
        break;
      case Named::Content:
        // Text takes precedence over parts, the same choice content_json() makes; with neither,
        // the member is still written, as null.
        if (m.text)
          ok = out.str(*m.text);
        else if (m.parts.empty())
          out.text("null");
        else
          ok = write_parts(out, m.parts);
        break;
      case Named::Name:
        ok = m.name && out.str(*m.name);
        break;
      case Named::Role:
        ok = out.str(m.role);
        break;
      case Named::CallId:
        ok = m.tool_call_id && out.str(*m.tool_call_id);
        break;
      case Named::Calls:
        ok = m.tool_calls && write_calls(out, *m.tool_calls);
        break;
    }
    if (!ok) return false;
  }
  out.text("}");
  return true;
}

}  // namespace

bool append_wire(std::string& out, const ChatMessage& m) {
  TextSink sink{out};
  return write_message(sink, m);
}

std::optional<std::size_t> wire_size(const ChatMessage& m) {
  SizeSink sink;
  if (!write_message(sink, m)) return std::nullopt;
  return sink.n;
}

// The copy is a temporary, so the call picks the && overload, which moves the texts out of the
// copy and leaves this message whole. Called on *this directly, it would recurse without end.
json ChatMessage::to_json() const& { return ChatMessage(*this).to_json(); }

std::vector<ChatMessage::PartView> ChatMessage::part_views() const {
  std::vector<PartView> out;
  if (const json* odd = odd_parts()) {
    for (const auto& p : *odd) {
      // Elements that are not objects are dropped, so a view's index can differ from the element's
      // place in the list.
      if (!p.is_object()) continue;
      PartView v;
      if (const json* type = member(p, "type"); type && type->is_string()) v.type = type->get_ref<const std::string&>();
      if (const json* t = member(p, "text"); t && t->is_string()) v.text = &t->get_ref<const std::string&>();
      out.push_back(v);
    }
    return out;
  }
  // Kept content that is no array ends here with no views, as do missing content and a single
  // text.
  if (in_rest("content") || no_content || text) return out;
  out.reserve(parts.size());
  for (const auto& p : parts)
    out.push_back(p.kind == ContentPart::Kind::Text ? PartView{"text", &p.value} : PartView{"image_url", nullptr});
  return out;
}

std::vector<ChatMessage::CallView> ChatMessage::listed_calls() const {
  std::vector<CallView> out;
  if (const auto* typed = calls()) {
    out.reserve(typed->size());
    for (const auto& c : *typed) out.push_back({&c.id, nullptr, c.name, &c.arguments});
    return out;
  }
  const json* odd = odd_calls();
  if (!odd || !odd->is_array()) return out;
  out.reserve(odd->size());
  // An element that is not an object still adds a view, so indices match the call list, unlike in
  // part_views.
  for (const auto& c : *odd) {
    CallView v;
    if (const json* id = c.is_object() ? member(c, "id") : nullptr) {
      if (id->is_string())
        v.id = &id->get_ref<const std::string&>();
      else
        v.odd_id = id;
    }
    if (const json* fn = c.is_object() ? member(c, "function") : nullptr; fn && fn->is_object())
      if (const json* name = member(*fn, "name"); name && name->is_string())
        v.name = name->get_ref<const std::string&>();
    if (const json* a = wire_arguments(c); a && a->is_string()) v.arguments = &a->get_ref<const std::string&>();
    out.push_back(v);
  }
  return out;
}

std::vector<ToolCall> ChatMessage::calls_to_run() const {
  if (const auto* typed = calls()) return *typed;
  const json* odd = odd_calls();
  if (!odd) return {};
  // take_wire_calls is given a copy, so this const message's kept list stays intact for going back
  // as it came.
  json taken = *odd;
  return take_wire_calls(taken);
}

std::optional<ChatMessage> ChatMessage::from_json(json m) {
  if (!m.is_object()) return std::nullopt;
  ChatMessage out;
  auto& members = m.get_ref<json::object_t&>();
  // Both flags are read before the loop, which erases the members it takes; asked afterwards, a
  // taken role or content would look as if it had never come.
  out.no_role = !members.contains("role");
  out.no_content = !members.contains("content");
  for (auto it = members.begin(); it != members.end();) {
    const std::string& key = it->first;
    json& v = it->second;
    // The branches that take a member leave this set, and the last else clears it. Null content
    // has an empty branch: text and parts stay unset, which already means null, so the member can
    // go. For example {"content":null,"id":"x","role":"assistant"} leaves {"id":"x"} for `rest`.
    bool taken = true;
    if (key == "role" && text_of(v))
      out.role = std::move(*text_of(v));
    else if (key == "content" && text_of(v))
      out.text = std::move(*text_of(v));
    else if (key == "content" && v.is_null()) {
    } else if (key == "content" && take_parts(v, out.parts)) {
    } else if (key == "tool_calls" && take_call_list(v, out.tool_calls)) {
    } else if (key == "tool_call_id" && text_of(v))
      out.tool_call_id = std::move(*text_of(v));
    else if (key == "name" && text_of(v))
      out.name = std::move(*text_of(v));
    else
      taken = false;
    // erase() returns the next position, which is why the loop header has no step; `key` and `v`
    // refer into the erased entry and are not used after this.
    it = taken ? members.erase(it) : std::next(it);
  }
  // `rest` stays null when every member was taken. `members` refers into `m`, so it is tested
  // before the move.
  if (!members.empty()) out.rest = std::move(m);
  return out;
}

}  // namespace varnel::protocol
