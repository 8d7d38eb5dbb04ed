// The text of slide decks, word-processing documents and text files for the file viewer:
// each call reads one file, owns what it reads and keeps nothing. Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varnel::assets {

inline constexpr std::uint64_t kTextFileCap = 20 * 1024 * 1024;

Result<std::string> parse_pptx(const std::string& path);
Result<std::string> parse_word(const std::string& path);
Result<std::string> parse_text(const std::string& path);

// The slide parts of a deck's entry names, in slide order (stable for equal numbers).
std::vector<std::string> collect_pptx_slide_paths(const std::vector<std::string>& names);
// The text of one slide part ("t" runs, each followed by a space) and of a document part
// (a line feed at each paragraph, runs joined as they are); both fail with the XML
// reader's text.
Result<std::string> slide_xml_text(std::string xml);
Result<std::string> word_xml_text(std::string xml);
// The note after the first 20 MiB of a larger text file.
std::string text_cap_note(std::uint64_t size);

}  // namespace varnel::assets
