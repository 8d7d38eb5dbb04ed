#include "protocol/chat_message.hpp"

namespace varnel::protocol {
namespace {

std::string* text_of(json& v) { return v.is_string() ? &v.get_ref<std::string&>() : nullptr; }

const json* member(const json& o, const char* key) {
  auto v = o.find(key);
  return v == o.end() ? nullptr : &*v;
}

// A part of one of the two forms the type holds, with nothing beside: another form (an
// audio part, a part with a cache mark) keeps the whole content as it came.
bool plain_part(const json& p) {
  if (!p.is_object() || p.size() != 2) return false;
  const json* type = member(p, "type");
  if (!type || !type->is_string()) return false;
  if (*type == "text") {
    const json* v = member(p, "text");
    return v && v->is_string();
  }
  const json* img = *type == "image_url" ? member(p, "image_url") : nullptr;
  if (!img || !img->is_object() || img->size() != 1) return false;
  const json* url = member(*img, "url");
  return url && url->is_string();
}

// The content as parts when every part is of a plain form; otherwise false, and the
// content is left as it is.
bool take_parts(json& content, std::vector<ContentPart>& out) {
  if (!content.is_array() || content.empty()) return false;
  for (const auto& p : content)
    if (!plain_part(p)) return false;
  out.reserve(content.size());
  for (auto& p : content) {
    if (p["type"] == "text") out.push_back({ContentPart::Kind::Text, std::move(p["text"].get_ref<std::string&>())});
    else out.push_back({ContentPart::Kind::ImageUrl, std::move(p["image_url"]["url"].get_ref<std::string&>())});
  }
  return true;
}

}  // namespace

json ChatMessage::to_json() const& { return ChatMessage(*this).to_json(); }

std::optional<ChatMessage> ChatMessage::from_json(json m) {
  if (!m.is_object()) return std::nullopt;
  ChatMessage out;
  auto& members = m.get_ref<json::object_t&>();
  out.no_role = !members.contains("role");
  out.no_content = !members.contains("content");
  for (auto it = members.begin(); it != members.end();) {
    const std::string& key = it->first;
    json& v = it->second;
    bool taken = true;
    if (key == "role" && text_of(v)) out.role = std::move(*text_of(v));
    else if (key == "content" && text_of(v)) out.text = std::move(*text_of(v));
    else if (key == "content" && v.is_null()) {
    } else if (key == "content" && take_parts(v, out.parts)) {
    } else if (key == "tool_calls" && !v.is_null()) out.tool_calls = std::move(v);
    else if (key == "tool_call_id" && text_of(v)) out.tool_call_id = std::move(*text_of(v));
    else if (key == "name" && text_of(v)) out.name = std::move(*text_of(v));
    else taken = false;
    it = taken ? members.erase(it) : std::next(it);
  }
  if (!members.empty()) out.rest = std::move(m);
  return out;
}

}  // namespace varnel::protocol
