// Small byte-level text helpers (ASCII only; Unicode-aware forms live in utf8.hpp).
#pragma once
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases A-Z and leaves every other byte (UTF-8 included) as it is.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Whether any of `words` occurs in `s` (bytes compared as they are).
inline bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

// The parts with `sep` between each two.
inline std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The lines of `s`, each without its "\n" or "\r\n": a final line feed ends the last line
// rather than starting an empty one, and a "\r" with no line feed after it stays.
inline std::vector<std::string_view> text_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto lf = s.find('\n');
    std::string_view line = s.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    s.remove_prefix(lf + 1);
  }
  return out;
}

// What stands between the first `marker` in `s` and the next `end` after it ("path 'a.txt'"
// with marker "path '" and end '\'' gives "a.txt"); nothing when either is missing.
inline std::optional<std::string> text_after_until(std::string_view s, std::string_view marker, char end) {
  auto at = s.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + marker.size();
  auto stop = s.find(end, start);
  if (stop == std::string_view::npos) return std::nullopt;
  return std::string(s.substr(start, stop - start));
}

// A hex digit's value, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; anything else (a stray '%' included) kept as it is.
inline std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_digit_value(s[i + 1])) >= 0 &&
        (lo = hex_digit_value(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace varnel
