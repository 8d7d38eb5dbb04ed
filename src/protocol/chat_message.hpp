// ChatMessage: one message of a model conversation as the loops build it (a role, its
// content as one text or as parts, the tool calls of an assistant turn, the call a tool
// result answers), rendered to the wire's JSON where it leaves the process or a kept
// list: written straight into a request's text (append_wire), or as a JSON object for a
// stored or archived copy. A message read from outside (a model's reply) keeps what the
// type does not name, so it goes back byte for byte as it came.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "protocol/tool_call.hpp"

namespace varnel::protocol {

struct ContentPart {
  enum class Kind { Text, ImageUrl };
  Kind kind = Kind::Text;
  std::string value;  // the text, or the image's URL

  json to_json() const {
    if (kind == Kind::Text) return json{{"type", "text"}, {"text", value}};
    return json{{"type", "image_url"}, {"image_url", {{"url", value}}}};
  }
};

// An attached image as a URL: a data URL as it is, bare base64 as a PNG's data URL.
inline std::string image_data_url(const std::string& image) {
  return image.starts_with("data:") ? image : "data:image/png;base64," + image;
}

struct ChatMessage {
  std::string role;  // "system", "user", "assistant", "tool", or a stored row's own
  // The content: the text, else the parts; neither is a null content.
  std::optional<std::string> text;
  std::vector<ContentPart> parts;
  // An assistant turn's calls, each of the wire's plain form, with their argument texts
  // alone (the parsed arguments are the round's); none: no such list. A list of another
  // form is kept in `rest`, as it came.
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;  // the tool a result answers, where the loop names it
  // What a message read from outside held beside the fields above, as it came: members
  // the type does not name, and named ones of a form the fields do not hold (a role or id
  // that is not a text, content that is neither a text nor plain parts, a call list that is
  // null or holds a call of another form).
  // An object, or null for none; its members render in their place (the object's keys are
  // sorted), in place of the field of the same name. Only the message's own reader, writer
  // and methods read it: a pass asks the methods below, whatever form a member came in.
  json rest;
  // The message came without a role or content member, and goes back without one.
  bool no_role = false;
  bool no_content = false;

  static ChatMessage of(std::string role, std::optional<std::string> text) {
    ChatMessage m;
    m.role = std::move(role);
    m.text = std::move(text);
    return m;
  }
  static ChatMessage system(std::string text) { return of("system", std::move(text)); }
  static ChatMessage user(std::string text) { return of("user", std::move(text)); }
  static ChatMessage assistant(std::optional<std::string> text) { return of("assistant", std::move(text)); }
  // The text and the images after it, as parts; the text alone without images.
  static ChatMessage user_with_images(std::string text, const std::vector<std::string>& images) {
    if (images.empty()) return user(std::move(text));
    ChatMessage m;
    m.role = "user";
    m.parts.push_back({ContentPart::Kind::Text, std::move(text)});
    for (const auto& img : images) m.parts.push_back({ContentPart::Kind::ImageUrl, image_data_url(img)});
    return m;
  }
  static ChatMessage user_parts(std::vector<ContentPart> parts) {
    ChatMessage m;
    m.role = "user";
    m.parts = std::move(parts);
    return m;
  }
  // A message in its JSON form, as a server sent it or a conversation kept it; none for
  // a value that is not an object. Its texts and calls are moved, never copied.
  static std::optional<ChatMessage> from_json(json m);

  static ChatMessage tool_result(std::string call_id, std::string content, std::optional<std::string> name = {}) {
    auto m = of("tool", std::move(content));
    m.tool_call_id = std::move(call_id);
    m.name = std::move(name);
    return m;
  }

  // A message that came without a role takes `r`.
  void default_role(std::string_view r) {
    if (!no_role) return;
    no_role = false;
    role = r;
  }

  // Takes `from`'s content as it stands: its text or parts, or content of another kind
  // (kept in its rest). A message without content takes a null one.
  void take_content(ChatMessage& from) {
    text = std::move(from.text);
    parts = std::move(from.parts);
    if (!from.rest.is_object()) return;
    if (auto c = from.rest.find("content"); c != from.rest.end()) rest["content"] = std::move(*c);
  }

  // What the passes over a conversation read. A member that came in a form its field does
  // not hold (kept in `rest`) reads as missing, as a JSON reader that wants text sees it.
  bool in_rest(std::string_view key) const { return rest.is_object() && rest.contains(key); }
  // The role as a text; `fallback` for a message without one or with one of another type.
  std::string_view role_or(std::string_view fallback = "") const {
    return no_role || in_rest("role") ? fallback : std::string_view(role);
  }
  bool has_role(std::string_view r) const { return !no_role && !in_rest("role") && role == r; }
  // The content when it is one text.
  const std::string* content_text() const { return text && !in_rest("content") ? &*text : nullptr; }
  // Whether the content is a list of parts (of any form, or none).
  bool has_parts() const {
    if (in_rest("content")) return rest["content"].is_array();
    return !no_content && !text && !parts.empty();
  }
  // The content's list when it is one the fields do not hold (parts of other forms).
  const json* odd_parts() const {
    if (!in_rest("content") || !rest["content"].is_array()) return nullptr;
    return &rest["content"];
  }
  std::string_view call_id_or(std::string_view fallback = "") const {
    return tool_call_id && !in_rest("tool_call_id") ? std::string_view(*tool_call_id) : fallback;
  }
  // The id of the call a result answers when it is a text.
  const std::string* call_id_text() const {
    return tool_call_id && !in_rest("tool_call_id") ? &*tool_call_id : nullptr;
  }
  // That id as the message's JSON form holds it, of whatever type; null for none.
  json call_id_json() const {
    if (in_rest("tool_call_id")) return rest["tool_call_id"];
    return tool_call_id ? json(*tool_call_id) : json(nullptr);
  }
  const std::string* name_text() const { return name && !in_rest("name") ? &*name : nullptr; }
  // An assistant turn's calls when they are of the plain form.
  const std::vector<ToolCall>* calls() const { return tool_calls && !in_rest("tool_calls") ? &*tool_calls : nullptr; }
  // The tool_calls member when it came in another form (null among them), as it came.
  const json* odd_calls() const { return in_rest("tool_calls") ? &rest["tool_calls"] : nullptr; }
  // Whether the message carries calls: a list, or another value that is not null.
  bool has_calls() const { return calls() || (odd_calls() && !odd_calls()->is_null()); }
  // Whether the message has a tool_calls member at all, null among them.
  bool names_calls() const { return calls() || odd_calls(); }
  // Whether it carries a list of calls, of whatever form its elements.
  bool lists_calls() const { return calls() || (odd_calls() && odd_calls()->is_array()); }

  // One part of a content list as the passes read it, of whatever form it came in: its
  // type and its text where each is a text.
  struct PartView {
    std::string_view type;
    const std::string* text = nullptr;
  };
  // The parts of the content that are objects, in order, the plain ones and those kept as
  // they came alike; none when the content is not a list.
  std::vector<PartView> part_views() const;
  // One call of the list, of whatever form it came in: its id (a text, or a value of
  // another type as it came; neither when it has none), and its tool's name and argument
  // text where they are texts.
  struct CallView {
    const std::string* id = nullptr;
    const json* odd_id = nullptr;
    std::string_view name;
    const std::string* arguments = nullptr;
    // The id as the call holds it; null for none.
    json id_json() const { return id ? json(*id) : odd_id ? *odd_id : json(nullptr); }
  };
  // One per element of the message's call list; none without a list.
  std::vector<CallView> listed_calls() const;
  // One ToolCall per element of the list, as a round runs them: their texts copied, a
  // member that is not a text read as empty, missing arguments as "{}".
  std::vector<ToolCall> calls_to_run() const;

  // The changes the passes make, each replacing the member whatever form it had.
  void set_text(std::string t) {
    text = std::move(t);
    parts.clear();
    no_content = false;
    if (rest.is_object()) rest.erase("content");
  }
  void set_role(std::string r) {
    role = std::move(r);
    no_role = false;
    if (rest.is_object()) rest.erase("role");
  }
  // The calls join without their parsed arguments: the text is the one copy kept.
  void set_calls(std::vector<ToolCall> calls) {
    for (auto& c : calls) c.args = json();
    tool_calls = std::move(calls);
    if (rest.is_object()) rest.erase("tool_calls");
  }
  void drop_calls() {
    tool_calls.reset();
    if (rest.is_object()) rest.erase("tool_calls");
  }
  // Takes `from`'s calls as they stand, of whatever form.
  void take_calls(ChatMessage& from) {
    drop_calls();
    tool_calls = std::move(from.tool_calls);
    if (from.in_rest("tool_calls")) rest["tool_calls"] = std::move(from.rest["tool_calls"]);
  }
  // The id of the call this result answers: a text, or a value of another type (null
  // among them), which goes back as it came.
  void set_call_id(json id) {
    if (id.is_string()) {
      tool_call_id = std::move(id.get_ref<std::string&>());
      if (rest.is_object()) rest.erase("tool_call_id");
      return;
    }
    tool_call_id.reset();
    rest["tool_call_id"] = std::move(id);
  }
  // A message of `content` that keeps what ties this one to its turn: its role, call id,
  // name and calls as they came (a role it came without as null), and nothing else.
  ChatMessage tied(std::string content) const {
    ChatMessage m;
    m.text = std::move(content);
    if (no_role)
      m.rest["role"] = nullptr;
    else
      m.role = role;
    m.tool_calls = tool_calls;
    m.tool_call_id = tool_call_id;
    m.name = name;
    if (rest.is_object())
      for (const char* k : {"role", "tool_calls", "tool_call_id", "name"})
        if (auto it = rest.find(k); it != rest.end()) m.rest[k] = *it;
    return m;
  }

  json content_json() const {
    if (text) return json(*text);
    if (parts.empty()) return json(nullptr);
    json out = json::array();
    for (const auto& p : parts) out.push_back(p.to_json());
    return out;
  }
  json to_json() const&;  // a copy's, out of line: the passes that measure a message only call it
  // Moves the texts and calls into the object: a reply's text or a tool's output can be long.
  json to_json() && {
    json m = rest.is_object() ? std::move(rest) : json::object();
    if (!no_role) m.emplace("role", std::move(role));
    if (!no_content && !m.contains("content")) m.emplace("content", text ? json(std::move(*text)) : content_json());
    if (tool_calls && !m.contains("tool_calls")) m.emplace("tool_calls", wire_calls(std::move(*tool_calls)));
    if (tool_call_id) m.emplace("tool_call_id", std::move(*tool_call_id));
    if (name) m.emplace("name", std::move(*name));
    return m;
  }
};

// The message's wire text, the bytes of to_json() written compact, appended to `out`
// without building the object (a tool call's argument can be megabytes); false, with part
// of it in `out`, for a text that is not valid UTF-8 or a kept member JSON holds another
// way (a float), which the caller renders through to_json().
bool append_wire(std::string& out, const ChatMessage& m);
// The size of that text; none where append_wire gives false.
std::optional<std::size_t> wire_size(const ChatMessage& m);

// The role of a message in its JSON form (a conversation kept or sent as JSON): a view of
// its text, `fallback` when it has none or one of another type. Passes that read every
// message's role take no copy.
inline std::string_view role_of(const json& m, std::string_view fallback = "") {
  if (!m.is_object()) return fallback;
  auto r = m.find("role");
  return r != m.end() && r->is_string() ? std::string_view(r->get_ref<const std::string&>()) : fallback;
}
inline bool has_role(const json& m, std::string_view role) {
  if (!m.is_object()) return false;
  auto r = m.find("role");
  return r != m.end() && r->is_string() && r->get_ref<const std::string&>() == role;
}
// A message that names no role takes `role`.
inline void default_role(json& m, std::string_view role) {
  if (!m.contains("role")) m["role"] = role;
}
// `to` takes `from`'s role member as it came, of whatever type; null when it has none.
inline void copy_role(const json& from, json& to) {
  to["role"] = from.is_object() && from.contains("role") ? from["role"] : json(nullptr);
}

}  // namespace varnel::protocol
