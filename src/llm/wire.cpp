#include "llm/wire.hpp"

#include <utility>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/content.hpp"
#include "llm/usage.hpp"
#include "protocol/conversation.hpp"

namespace varnel::llm {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string normalize_base_url(std::string_view base) { return strip_trailing_slashes(utf8::trim(base)); }

std::string chat_completions_url(std::string_view base) { return normalize_base_url(base) + "/chat/completions"; }

std::string url_without_userinfo(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", from);
  auto at = url.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, from)) + std::string(url.substr(from + at + 1));
}

std::string hosted_url(std::string_view hosted_base, std::string_view tier) {
  return std::string(hosted_base) + "/llm/" + std::string(tier);
}

platform::HttpHeaders key_headers(std::string_view api_key) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(api_key)}};
}

platform::HttpHeaders hosted_headers(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};
}

platform::HttpHeaders key_stream_headers(std::string_view api_key) {
  auto h = key_headers(api_key);
  h.push_back({"HTTP-Referer", "http://localhost:1420"});
  h.push_back({"X-Title", "Varnel"});
  return h;
}

platform::HttpHeaders hosted_stream_headers(std::string_view token) {
  auto h = hosted_headers(token);
  h.push_back({"Accept", "text/event-stream"});
  return h;
}

namespace {

std::string wire_dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The same text as wire_dump, written at the end of `out`: a long message is not built
// apart first and then copied.
void wire_dump_into(std::string& out, const json& j) {
  nlohmann::detail::serializer<json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                       json::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

}  // namespace

ToolsText ToolsText::of(const json& tools) { return {wire_dump(tools)}; }

namespace {

void write_message(std::string& out, const json& m) {
  const std::size_t mark = out.size();
  if (json_text::append_compact(out, m)) return;
  out.resize(mark);  // floats and broken text: the library's forms
  wire_dump_into(out, m);
}

const std::string* part_text(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A list of parts as one text: each text part's text, and the notice for each image.
std::string without_images(const json& content) {
  std::vector<std::string> texts;
  for (const auto& part : content) {
    const std::string* type = part.is_object() ? part_text(part, "type") : nullptr;
    if (type && *type == "image_url") {
      texts.emplace_back(kImageOmitted);
    } else if (type && *type == "text") {
      if (const std::string* t = part_text(part, "text")) texts.push_back(*t);
    }
  }
  return join_texts(texts, "\n");
}

// A typed message is written from its fields; only one the quick writer leaves (broken
// text, floats) or one that loses its images is rendered as JSON first.
void write_message(std::string& out, const protocol::ChatMessage& m) {
  const std::size_t mark = out.size();
  if (protocol::append_wire(out, m)) return;
  out.resize(mark);
  write_message(out, m.to_json());
}
// For a key without vision a message's images go: its parts become one text.
void write_for_key(std::string& out, const protocol::ChatMessage& m, bool vision) {
  if (vision || !m.has_parts()) return write_message(out, m);
  json j = m.to_json();
  if (auto c = j.find("content"); c != j.end() && c->is_array()) *c = without_images(*c);
  write_message(out, j);
}

// The members of chat_request in the ascending order json keeps them in: max_tokens,
// messages, model, stream, tool_choice, tools. The messages go between head and tail.
std::string request_head() { return "{\"max_tokens\":" + std::to_string(kMaxTokens) + ",\"messages\":["; }

void request_tail(std::string& out, const ToolsText* tools, const std::optional<std::string>& model, bool stream,
                  const std::optional<std::string>& forced_tool) {
  out += ']';
  if (model) {
    out += ",\"model\":";
    out += wire_dump(json(*model));
  }
  out += stream ? ",\"stream\":true" : ",\"stream\":false";
  if (tools) {
    if (forced_tool) {
      out += ",\"tool_choice\":";
      out += wire_dump(json{{"type", "function"}, {"function", {{"name", *forced_tool}}}});
    }
    out += ",\"tools\":";
    out += tools->text;
  }
  out += '}';
}

}  // namespace

std::string chat_request_text(protocol::Conversation& messages, bool vision, const ToolsText* tools,
                              const std::optional<std::string>& model, bool stream,
                              const std::optional<std::string>& forced_tool) {
  // A message with parts is written for the key at hand (images go for a key without
  // vision), so it keeps no text; nor does one too large to keep. Those are written in
  // place, the others from their kept texts.
  protocol::KeptMessages& kept = messages.kept();
  const std::size_t count = messages.size();
  kept.resize(count);
  std::vector<const std::string*> texts(count);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const protocol::ChatMessage& m = messages[i];
    protocol::KeptMessages::Facts* facts = kept.of(i, m);
    if (facts && !facts->parts) facts->parts = m.has_parts();
    if (!facts || *facts->parts) {
      // Measured, so the body is made once at its size: a long one grown by doubling
      // would hold two buffers at the copy.
      if (!facts && !m.has_parts()) bytes += protocol::wire_size(m).value_or(0);
      continue;
    }
    if (!facts->text) write_message(facts->text.emplace(), m);
    texts[i] = &*facts->text;
    bytes += texts[i]->size();
  }
  std::string out = request_head();
  out.reserve(out.size() + count + bytes + (tools ? tools->text.size() : 0) + 256);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    if (texts[i])
      out += *texts[i];
    else
      write_for_key(out, messages[i], vision);
  }
  request_tail(out, tools, model, stream, forced_tool);
  return out;
}

platform::HttpRequest post_text(std::string url, platform::HttpHeaders headers, std::string body) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

const json* first_choice(const json& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("choices");
  if (it == reply.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

std::optional<std::string> reply_content(const json& reply) {
  const json* c = first_choice(reply);
  if (!c || !c->is_object()) return std::nullopt;
  auto m = c->find("message");
  if (m == c->end() || !m->is_object()) return std::nullopt;
  auto t = m->find("content");
  if (t == m->end() || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

// The first choice of a plain reply, null when there is none.
namespace {

json* first_object_choice(json& reply) {
  if (!reply.is_object()) return nullptr;
  auto c = reply.find("choices");
  if (c == reply.end() || !c->is_array() || c->empty() || !c->front().is_object()) return nullptr;
  return &c->front();
}

}  // namespace

protocol::LlmReply plain_reply(json doc) {
  protocol::LlmReply r;
  r.usage = read_llm_usage(doc);
  json* choice = first_object_choice(doc);
  if (!choice) return r;
  if (auto f = choice->find("finish_reason"); f != choice->end() && f->is_string())
    r.finish_reason = f->get<std::string>();
  auto m = choice->find("message");
  if (m == choice->end()) return r;
  r.message = protocol::ChatMessage::from_json(std::move(*m));
  if (!r.message) return r;
  if (r.message->text) r.text = *r.message->text;
  // The history keeps the calls as they came; the round takes its own argument texts.
  r.tool_calls_listed = r.message->lists_calls();
  r.tool_calls = r.message->calls_to_run();
  return r;
}

std::string first_chars(std::string_view s, std::size_t n) { return std::string(utf8::take(s, n)); }

std::string body_text(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::string(bytes);
  return utf8::lossy(bytes);
}

}  // namespace varnel::llm
