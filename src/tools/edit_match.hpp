// Locating the text an edit replaces: exactly, then with curly quotes read as straight
// ones, then (for source files with a grammar) as the one syntax node whose text equals
// it with all white space removed. Pure functions; each structural call owns its parser.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnel::tools {

enum class MatchStage { exact, normalised, structural };

struct EditTarget {
  std::size_t occurrences = 0;
  std::size_t start = 0, end = 0;  // byte span of the first occurrence
  MatchStage stage = MatchStage::exact;
};

EditTarget locate_edit_target(std::string_view text, std::string_view old_text, std::string_view path);
std::string normalize_smart_quotes(std::string_view text);
std::optional<std::pair<std::size_t, std::size_t>> find_structural_match(std::string_view text,
                                                                         std::string_view old_text,
                                                                         std::string_view extension);
// Non-overlapping occurrences, left to right; an empty needle occurs at every boundary.
std::size_t count_occurrences(std::string_view hay, std::string_view needle, std::size_t* first = nullptr);

}  // namespace varnel::tools
