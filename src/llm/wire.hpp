// The chat-completions records on the wire: request bodies (members in ascending order,
// as `json` keeps them), request URLs and header lists in the order they are set, and
// the readers of a reply document. Pure functions; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/http.hpp"
#include "protocol/llm_reply.hpp"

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

platform::HttpHeaders key_headers(std::string_view api_key);
platform::HttpHeaders hosted_headers(std::string_view token);
platform::HttpHeaders key_stream_headers(std::string_view api_key);
platform::HttpHeaders hosted_stream_headers(std::string_view token);

// A tool list as a request body carries it, serialised once and reused by every request
// that offers the same list (it is tens of kilobytes; a mission sends it every round).
struct ToolsText {
  static ToolsText of(const json& tools);
  // None for JSON null: no tools offered.
  static std::optional<ToolsText> offered(const json& tools) {
    return tools.is_null() ? std::nullopt : std::optional(of(tools));
  }
  std::string text;
};
// A request body of a conversation, members in ascending order (max_tokens, messages,
// model, stream, tool_choice, tools): `model` is absent for the hosted proxy, `tools` when
// none are offered, and `tool_choice` is added only with tools and a forced tool. A
// message's images go for a key without vision (`vision` false). Each message is rendered
// once and its text kept in the conversation's facts for the next request.
std::string chat_request_text(protocol::Conversation& messages, bool vision, const ToolsText* tools,
                              const std::optional<std::string>& model, bool stream,
                              const std::optional<std::string>& forced_tool = std::nullopt);
platform::HttpRequest post_text(std::string url, platform::HttpHeaders headers, std::string body);

// choices[0] when `choices` is a non-empty list, else null.
const json* first_choice(const json& reply);
// choices[0].message.content when it is a text.
std::optional<std::string> reply_content(const json& reply);

// A plain reply document as a loop reads it: the first choice's message as the server
// sent it (LlmReply::message), its content's text when that is a text, one call per
// element of its `tool_calls` list (protocol::take_wire_calls: every element, a member of
// another type read as empty), whether it listed calls, the finish reason and the usage.
protocol::LlmReply plain_reply(json doc);

// The first `n` characters (scalar values) of a text.
std::string first_chars(std::string_view s, std::size_t n);
// Bytes of a body as text; malformed sequences become U+FFFD.
std::string body_text(std::string_view bytes);

}  // namespace varnel::llm
