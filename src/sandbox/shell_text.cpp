/*
 * Character tests and two small parsers that the shell reader calls on raw text. They share no
 * state; decode_ansi_c alone changes its arguments, moving `at` forward and appending to `out`.
 */
#include "sandbox/shell_text.hpp"

#include <cctype>
#include <cstdint>

#include "core/utf8.hpp"

namespace varnel::sandbox::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The cast is needed because isalpha is undefined for negative char values, such as bytes of UTF-8
// text. NUL gives false.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool descriptor_word(std::string_view raw) {
  if (raw.empty()) return false;
  if (raw.find_first_not_of("0123456789") == std::string_view::npos) return true;
  // The size test rules out "{}", which names nothing.
  if (raw.size() < 3 || raw.front() != '{' || raw.back() != '}' || !name_start(raw[1])) return false;
  for (char c : raw.substr(1, raw.size() - 2))
    if (!name_char(c)) return false;
  return true;
}

bool decode_ansi_c(std::string_view s, std::size_t& at, std::string& out) {
  while (at < s.size()) {
    const char c = s[at];
    if (c == '\'') {
      ++at;
      return true;
    }
    // A backslash that is the very last character has nothing to escape and is copied.
    if (c != '\\' || at + 1 >= s.size()) {
      out += c;
      ++at;
      continue;
    }
    const char e = s[at + 1];
    at += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'e':
      case 'E':
        out += '\x1b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
      case '\'':
      case '"':
      case '?':
        out += e;
        break;
      case 'c':
        // Keeps the low five bits: \cA is 0x41 & 0x1F, which is 1.
        if (at < s.size()) out += static_cast<char>(s[at++] & 0x1F);
        break;
      case 'x':
      case 'u':
      case 'U': {
        const int most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        int n = 0;
        // At most eight digits are taken, which just fits 32 bits. With \x41B only 41 is used,
        // giving A, and the B follows as text.
        for (; n < most && at < s.size() && hex_value(s[at]) >= 0; ++n, ++at) v = v * 16 + hex_value(s[at]);
        if (n == 0) {
          out += '\\';
          out += e;
        } else if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          // Values beyond the Unicode range add nothing to the output.
          if (v < 0x110000) utf8::append(out, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = e - '0';
          // Up to three octal digits: \101 is 65, the letter A. The cast below keeps one byte, so
          // \777, which is 511, becomes 0xFF.
          for (int n = 1; n < 3 && at < s.size() && s[at] >= '0' && s[at] <= '7'; ++n, ++at) v = v * 8 + (s[at] - '0');
          out += static_cast<char>(v);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return false;
}

}  // namespace varnel::sandbox::shell
