#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "core/utf8.hpp"
#include "media/media_tools.hpp"
#include "platform/os_error.hpp"

namespace varnel::media {

namespace {

constexpr std::uint64_t kLimit = 5242880;

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

}  // namespace

Result<std::string> text_stats(const fs::path& in) {
  if (!names_regular_file(in)) return fail(fmt::format("Input file not found: {}", path_text(in)));
  std::error_code ec;
  const auto size = fs::file_size(in, ec);
  if (ec) return fail(platform::os_error(ec));
  if (size > kLimit) return fail(fmt::format("File too large for text_stats ({} bytes > {} limit).", size, kLimit));
  std::string bytes;
  {
    std::FILE* f = std::fopen(in.c_str(), "rb");
    if (!f) return fail(fmt::format("Cannot read {}: {}", path_text(in), platform::os_error(errno)));
    bytes.resize(size);
    std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    bytes.resize(got);
    const bool err = std::ferror(f);
    std::fclose(f);
    if (err) return fail(fmt::format("Cannot read {}: {}", path_text(in), platform::os_error(EIO)));
  }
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
      c = utf8::decode(bytes, pos);
    }
    ++chars;
    if (c == '\n') ++newlines;
    if (is_cjk(c)) ++cjk;
    const bool space = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : utf8::is_whitespace(c);
    if (!space && !in_word) ++words;
    in_word = !space;
    last = c;
  }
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
