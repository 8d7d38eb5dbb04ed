// The chat-completions records on the wire: request bodies (members in ascending order,
// as `json` keeps them), request URLs and header lists in the order they are set, and
// the readers of a reply document. Pure functions; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/http.hpp"

namespace varnel::protocol {
class Conversation;
}

namespace varnel::llm {

inline constexpr int kMaxTokens = 8192;
inline constexpr std::size_t kErrorBodyChars = 400;

// Trims white space at both ends, then drops every trailing "/".
std::string normalize_base_url(std::string_view base);
std::string strip_trailing_slashes(std::string_view s);
// Key pool or local server: the base URL, normalized, then "/chat/completions".
std::string chat_completions_url(std::string_view base);
// The URL with any "user:password@" ahead of its host left out, for logs.
std::string url_without_userinfo(std::string_view url);
// Hosted proxy: "{base}/llm/{tier}".
std::string hosted_url(std::string_view hosted_base, std::string_view tier);

// A request body. `model` is absent for the hosted proxy; `tools` is left out when it
// is JSON null; `tool_choice` is added only with tools and a forced tool.
json chat_request(const json& messages, const json& tools, const std::optional<std::string>& model, bool stream,
                  const std::optional<std::string>& forced_tool = std::nullopt);

platform::HttpHeaders key_headers(std::string_view api_key);
platform::HttpHeaders hosted_headers(std::string_view token);
platform::HttpHeaders key_stream_headers(std::string_view api_key);
platform::HttpHeaders hosted_stream_headers(std::string_view token);

platform::HttpRequest post_json(std::string url, platform::HttpHeaders headers, const json& body);

// A tool list as a request body carries it, serialised once and reused by every request
// that offers the same list (it is tens of kilobytes; a mission sends it every round).
struct ToolsText {
  static ToolsText of(const json& tools);
  std::string text;
};
// The text of chat_request(messages_for_key(messages, vision), …), byte for byte, written
// straight from the caller's list: a long conversation is not copied for each request.
std::string chat_request_text(const json& messages, bool vision, const json& tools,
                              const std::optional<std::string>& model, bool stream,
                              const std::optional<std::string>& forced_tool = std::nullopt);
// The same with the tools' kept text (none stands for JSON null: no tools offered).
std::string chat_request_text(const json& messages, bool vision, const ToolsText* tools,
                              const std::optional<std::string>& model, bool stream,
                              const std::optional<std::string>& forced_tool = std::nullopt);
// The same of a run's conversation, the same bytes as of its JSON form: each message is
// rendered once and its text kept in the conversation's facts for the next request.
std::string chat_request_text(protocol::Conversation& messages, bool vision, const ToolsText* tools,
                              const std::optional<std::string>& model, bool stream,
                              const std::optional<std::string>& forced_tool = std::nullopt);
platform::HttpRequest post_text(std::string url, platform::HttpHeaders headers, std::string body);

// choices[0] when `choices` is a non-empty list, else null.
const json* first_choice(const json& reply);
// choices[0].message.content when it is a text.
std::optional<std::string> reply_content(const json& reply);

// The first `n` characters (scalar values) of a text.
std::string first_chars(std::string_view s, std::size_t n);
// Bytes of a body as text; malformed sequences become U+FFFD.
std::string body_text(std::string_view bytes);

}  // namespace varnel::llm
