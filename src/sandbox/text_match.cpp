/*
 * Searching, replacing and splitting over string views without copying, except in replace_all,
 * which builds a new string. The pieces and lines returned are views into the text passed in,
 * which must outlive them.
 */
#include "sandbox/text_match.hpp"

#include <algorithm>
#include <functional>

#include "core/utf8.hpp"

namespace varnel::sandbox::text {

// The order of the list decides, not the position in the text.
std::string_view first_found(std::string_view hay, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (has(hay, w)) return w;
  return {};
}

bool has_folded(std::string_view hay, std::string_view lower_word) {
  if (lower_word.empty()) return true;
  // Hash and equality must fold case alike, or the searcher could skip over a match.
  const std::boyer_moore_horspool_searcher find(
      lower_word.begin(), lower_word.end(), [](char c) { return std::hash<char>{}(ascii_lower(c)); },
      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return std::search(hay.begin(), hay.end(), find) != hay.end();
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    auto at = s.find(from, pos);
    // An empty `from` would match without moving forward, so the text is returned unchanged.
    if (at == std::string_view::npos || from.empty()) break;
    out.append(s.substr(pos, at - pos)).append(to);
    // Goes on after the match, so replacing aa by b in aaa gives ba.
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto p : split_pieces(s)) {
    if (!p.empty() && p.back() == '\r') p.remove_suffix(1);
    out.push_back(p);
  }
  return out;
}

std::vector<std::string_view> split_pieces(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    auto at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      // The rest is added even when empty: "a,b," split at "," gives a, b and an empty piece, and
      // an empty text gives one empty piece.
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

std::string_view trim(std::string_view s) { return utf8::trim(s); }

}  // namespace varnel::sandbox::text
