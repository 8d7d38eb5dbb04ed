// Previews of one workspace file for the phone, chosen by extension. A preview never
// fails: every failure is a short text preview, and one past its deadline is none at all.
// Blocking; run off the relay link.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/html_text.hpp"
#include "assets/deadline.hpp"

namespace varnel::relay {

struct FilePreview {
  std::string kind;  // "text", "page", "sheet", "image", "video", "audio" or "pdf"
  std::string content;
  std::string note;
};

inline constexpr std::size_t kPreviewTextChars = 500'000;
inline constexpr std::size_t kDataUrlBase64Max = 11'184'810;
inline constexpr std::string_view kTextCappedNote = "\n\n后面太长，这里只编译了前面一部分。";
inline constexpr std::string_view kTooLarge = "文件太大";

// When a preview must be made by; the converters it runs stop there. kNoDeadline: none.
using assets::Deadline;
using assets::kNoDeadline;

// The file's path is already checked by the caller.
FilePreview relay_preview_file(const std::string& path);
// Nothing once the deadline has passed, whatever was made by then: the preview was too
// slow. Its reads and conversions end at the deadline, so nothing of it runs on.
std::optional<FilePreview> relay_preview_file(const std::string& path, Deadline deadline);

// The text after the last "/" or "\" and then after its last ".", ASCII lower-cased.
std::string file_extension_lower(std::string_view path);
// A page line's text is escaped as every page the system writes escapes it.
using varnel::html_escape;
std::string render_markdown_page(std::string_view markdown);
bool data_url_too_large(std::string_view data_url);
// Whether a file of `bytes` bytes would give a data URL past the limit.
bool data_url_too_large_for(std::uintmax_t bytes);
FilePreview text_preview(std::string message);

struct CappedText {
  bool ok = false;
  std::string text;  // the text, or the failure's text
};
// UTF-8 text with the character cap and its note. At most what the cap can hold is read,
// so a huge file costs no more than a small one.
CappedText read_text_capped(const std::string& path, Deadline deadline = kNoDeadline);
FilePreview preview_media_file(const std::string& path, std::string_view kind, Deadline deadline = kNoDeadline);

}  // namespace varnel::relay
