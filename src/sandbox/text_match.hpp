// Small text helpers of the sandbox checks: substring tests over
// word tables and line splitting. Internal to the folder.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace varnel::sandbox::text {

using varnel::ascii_lower;
inline bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
// The first member of `words` found in `hay`, or empty.
std::string_view first_found(std::string_view hay, std::initializer_list<std::string_view> words);
inline bool any_of(std::string_view hay, std::initializer_list<std::string_view> words) {
  return !first_found(hay, words).empty();
}
// The same tests with A-Z in `hay` read as a-z (the words are lower case), as over
// ascii_lower(hay) but without a copy of a long text.
bool has_folded(std::string_view hay, std::string_view lower_word);
inline bool any_of_folded(std::string_view hay, std::initializer_list<std::string_view> lower_words) {
  for (auto w : lower_words)
    if (has_folded(hay, w)) return true;
  return false;
}
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Lines split at "\n" with a "\r" before it removed.
std::vector<std::string_view> split_lines(std::string_view s);
// Pieces split at every "\n" (a final "\n" adds an empty piece).
std::vector<std::string_view> split_pieces(std::string_view s, std::string_view sep = "\n");
std::string_view trim(std::string_view s);

}  // namespace varnel::sandbox::text
