/*
 * Counts bytes, characters, CJK characters, lines and words of a text file and returns only the
 * numbers. The size is checked at opening and again by the capped read, then a single decoding
 * pass updates all counters.
 */
#include <fmt/format.h>

#include "core/utf8.hpp"
#include "media/media_tools.hpp"
#include "platform/os_error.hpp"

namespace varnel::media {

namespace {

constexpr std::uint64_t kLimit = 5242880;

// Covers Chinese ideographs, Japanese kana and Korean Hangul blocks.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

}  // namespace

Result<std::string> text_stats(const fs::path& in) {
  VR_TRY(file, open_input(in, "Input file not found: "));
  const auto size = file.identity.size;
  if (size > kLimit) return fail(fmt::format("File too large for text_stats ({} bytes > {} limit).", size, kLimit));
  auto read = platform::read_capped(file, kLimit);
  if (!read) return fail(fmt::format("Cannot read {}: {}", path_text(in), read.error()));
  // It grew since it was opened: as large as the limit and more.
  if (read->over) return fail(fmt::format("File too large for text_stats ({} bytes > {} limit).", kLimit + 1, kLimit));
  const std::string& bytes = read->bytes;
  // Only the first 8192 bytes are searched; a later NUL is counted as an ordinary character.
  if (bytes.substr(0, 8192).find('\0') != std::string::npos)
    return fail("text_stats expects a text file (binary/NUL detected).");
  // One pass: invalid sequences count as one replacement character each, as decoding would.
  std::uint64_t chars = 0, cjk = 0, newlines = 0, words = 0;
  bool in_word = false;
  char32_t last = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[pos]);
    char32_t c;
    if (b < 0x80) {
      c = b;
      ++pos;
    } else {
      // decode() moves `pos` past the sequence itself, which is what keeps the loop advancing.
      c = utf8::decode(bytes, pos);
    }
    ++chars;
    if (c == '\n') ++newlines;
    if (is_cjk(c)) ++cjk;
    const bool space = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : utf8::is_whitespace(c);
    // A word starts where a non-space follows a space or the beginning, so unspaced Chinese text
    // counts as one word.
    if (!space && !in_word) ++words;
    in_word = !space;
    last = c;
  }
  // An unterminated last line still counts: "a\nb" and "a\nb\n" both give 2, an empty file 0.
  const std::uint64_t lines = newlines + (chars > 0 && last != '\n' ? 1 : 0);
  return result_text({{"bytes", bytes.size()},
                      {"chars", chars},
                      {"cjk_chars", cjk},
                      {"lines", lines},
                      {"note", "Stats only — file contents are never returned."},
                      {"path", path_text(in)},
                      {"words", words}});
}

}  // namespace varnel::media
