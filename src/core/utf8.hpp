// UTF-8 helpers shared by every folder: counts and cuts in Unicode scalar values,
// Unicode white-space trims, validation with a readable description of the fault.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::utf8 {

bool valid(std::string_view s);
// Description of the first invalid sequence ("invalid utf-8 sequence of 1 bytes from index 3"),
// or nullopt when the text is valid.
std::optional<std::string> invalid_description(std::string_view s);
// Replaces invalid sequences with U+FFFD.
std::string lossy(std::string_view s);

std::size_t count(std::string_view s);                         // scalar values
std::string_view take(std::string_view s, std::size_t chars);  // first `chars` scalar values
std::string_view skip(std::string_view s, std::size_t chars);  // all but the first `chars`
// Largest byte index <= max_bytes that falls on a scalar boundary.
std::size_t floor_boundary(std::string_view s, std::size_t max_bytes);

bool is_whitespace(char32_t c);  // Unicode White_Space property
// A letter or a number: general category L (Lu, Ll, Lt, Lm, Lo) or N (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// The text in quotes as a debug print shows it: quotes, backslashes, line breaks, tabs and
// NUL as their escapes, any other character with no visible form of its own as \u{hex}.
std::string debug_quoted(std::string_view text);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

std::string to_lower(std::string_view s);  // full Unicode lower case ("İ" gives two code points)
std::string to_upper(std::string_view s);  // full Unicode upper case ("ß" gives "SS")

// Decodes one scalar at `pos` (advancing it); U+FFFD on an invalid byte.
char32_t decode(std::string_view s, std::size_t& pos);
void append(std::string& out, char32_t c);

}  // namespace varnel::utf8
