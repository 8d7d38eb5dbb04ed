/*
 * Percent-encodes text byte by byte, so a UTF-8 character becomes one escape per byte; callers
 * choose either the form rules or their own set of plain bytes.
 */
#include "core/url_encode.hpp"

namespace varnel {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Compares ASCII ranges directly, so the result does not depend on the locale as isalnum does.
bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void escape(std::string& out, unsigned char c) {
  // Byte 0xE9 gives %E9.
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void form_component(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      escape(out, c);
  }
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view s, bool (*plain)(unsigned char)) {
  for (unsigned char c : s) {
    if (plain(c))
      out += static_cast<char>(c);
    else
      escape(out, c);
  }
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its "=", so a non-empty `out` means a pair came before, even one
    // with an empty name and value.
    if (!out.empty()) out += '&';
    form_component(out, name);
    out += '=';
    form_component(out, value);
  }
  return out;
}

}  // namespace varnel
