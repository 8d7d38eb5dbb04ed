// JSON reading for texts that may hold megabyte strings (a model's tool arguments): each
// string is decoded once, straight into its value, where json::parse keeps two more
// buffers of every token. Results are json::parse's; a text the lean reader does not
// take (an error, a byte-order mark, deep nesting) goes to json::parse itself. Pure
// functions, any thread.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace varnel {

// What a one-letter JSON string escape stands for (after the backslash: " \ / b f n r t);
// 0 for any other letter (the four-digit form and faults are each reader's own).
constexpr char json_escaped_char(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// json::parse(text, nullptr, false): a discarded value when the text is not JSON.
json parse_json_lean(std::string_view text);
// json::accept(text).
bool accept_json_lean(std::string_view text);
// The member `key` of the object the text holds, when it is a string (the last one of a
// repeated key); none when the text is no object or the member no string.
std::optional<std::string> string_member_lean(std::string_view text, std::string_view key);
// The string members `keys` of the object the text holds, as a compact object text
// (invalid UTF-8 replaced); "{}" when it has none of them.
std::string string_members_lean(std::string_view text, std::span<const std::string_view> keys);

}  // namespace varnel
