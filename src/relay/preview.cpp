/*
 * Turns one file into a FilePreview. The lower-cased extension picks a route, and the route gives
 * a kind with content that is text, an HTML page or a base64 data URL. Media and PDFs are embedded
 * whole behind a size check, documents and slides are first converted in a temporary folder, and
 * an extension with no route of its own is read as capped UTF-8 text. Files opened here pass
 * through open_preview_file and then read_preview_prefix, so one descriptor serves both the size
 * check and the read. The deadline is handed down every route, and failures travel back as text
 * previews.
 */
#include "relay/preview.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "assets/convert.hpp"
#include "assets/explorer.hpp"
#include "assets/workbook.hpp"
#include "core/base64.hpp"
#include "core/html_text.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/temp_dir.hpp"
#include "core/json_depth.hpp"

namespace varnel::relay {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCannotOpen = "打不开\n";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kNoConverter =
    "No converter available. Install LibreOffice (or Microsoft Office on Windows). ";

// The heading ends in a newline, so the reason stands on a line of its own below it.
FilePreview cannot_open_preview(std::string_view reason) {
  return text_preview(std::string(kCannotOpen) + std::string(reason));
}

// Opens and checks the file once, so the size read is the size of what is then read.
struct PreviewFile {
  // -1 means nothing was opened, which keeps the destructor from closing a descriptor that does
  // not exist.
  int fd = -1;
  // The size fstat gave. A pipe may report zero though bytes follow, so the reader takes it as a
  // first buffer size and not as a promised length.
  std::uintmax_t size = 0;
  ~PreviewFile() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::unique_ptr<PreviewFile>> open_preview_file(const std::string& path) {
  // Held by pointer, so handing it to the caller moves the one owner; a copied struct would close
  // the same descriptor twice. The early returns below close it too.
  auto f = std::make_unique<PreviewFile>();
  // A pipe in the folder must not hold the preview thread in open(), nor in a read past
  // the deadline: it stays non-blocking, and a read that would wait polls (below).
  f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f->fd < 0) return platform::os_fail(errno);
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return platform::os_fail(errno);
  // Opening a folder for reading succeeds, so it is turned away here rather than at the first
  // read.
  if (S_ISDIR(st.st_mode)) return platform::os_fail(EISDIR);
  f->size = static_cast<std::uintmax_t>(st.st_size);
  return f;
}

// Waits for a pipe's next bytes until the deadline, watching the task's token: false when
// either came first.
bool wait_readable(int fd, Deadline deadline) {
  using namespace std::chrono;
  const auto& token = platform::current_token();
  for (;;) {
    const auto now = steady_clock::now();
    if (token.cancelled() || now >= deadline) return false;
    // A wait lasts at most 200 ms, so a cancelled token is noticed within that time. With 50 ms
    // left the slice is 50 ms, and ceil makes 0.4 ms a whole one: a zero timeout would spin until
    // the deadline.
    milliseconds slice = 200ms;
    if (deadline != kNoDeadline) slice = std::min(slice, ceil<milliseconds>(deadline - now));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(slice.count()));
    // A hang-up also counts as ready, since the caller's next read then returns at once. A
    // timed-out slice or an interrupted poll goes round again, past the checks above.
    if (r > 0 || (r < 0 && errno != EINTR)) return true;  // what is there, or the read's own error
  }
}

// Up to `limit` bytes from the start of the file, read by the deadline.
Result<std::string> read_preview_prefix(const PreviewFile& f, std::size_t limit, Deadline deadline) {
  std::string out;
  // A file of 100 bytes read with a larger limit gets a buffer of 100. Once that is full it grows
  // to 201, and the next read returns 0 and ends the loop. With no size to go by, the buffer
  // starts at 64 KiB or the limit, whichever is less.
  out.resize(std::min<std::uintmax_t>(limit, f.size > 0 ? f.size : 65536));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min<std::size_t>(limit, out.size() * 2 + 1));
    }
    ssize_t n = ::read(f.fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pipe that has a writer but no bytes yet gives EAGAIN; the same read is tried again once
      // the wait reports something.
      if (errno == EAGAIN && wait_readable(f.fd, deadline)) continue;
      return platform::os_fail(errno == EAGAIN ? ETIMEDOUT : errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // resize fills new space with zeros, so without this cut a short read would end in NUL bytes.
  out.resize(have);
  return out;
}

// The most bytes the character cap can hold, plus one character more, so reading this
// far tells whether the cap applies.
constexpr std::size_t kTextReadLimit = (kPreviewTextChars + 1) * 4;

// A cut read may end inside a character: that tail is dropped, not reported as invalid.
std::string_view complete_prefix(std::string_view s) {
  // Steps back over continuation bytes to the last lead byte and compares the length it announces
  // with the bytes present. E4 BD gives back = 1 and need = 3, so both bytes go; E4 BD A0 gives
  // back = 2 and need = 3, so it stays.
  std::size_t end = s.size();
  std::size_t back = 0;
  while (back < 4 && back < end && (static_cast<unsigned char>(s[end - 1 - back]) & 0xC0) == 0x80) ++back;
  // When there is no lead byte to find, the text is returned as it is and left to the caller's
  // validity check.
  if (back < end) {
    auto lead = static_cast<unsigned char>(s[end - 1 - back]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back + 1) return s.substr(0, end - 1 - back);
  }
  return s;
}

// The note is added on top of the characters kept, so a capped text is a little longer than the
// cap. ok stays true, because a shortened text is still a preview.
CappedText cap_preview_text(std::string text) {
  if (utf8::count(text) <= kPreviewTextChars) return {true, std::move(text)};
  std::string out(utf8::take(text, kPreviewTextChars));
  out += kTextCappedNote;
  return {true, std::move(out)};
}

// The error code is dropped on purpose: a folder that cannot be deleted must not replace the
// preview or the failure being reported.
void remove_preview_dir(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Each conversion has a fresh private folder of its own, so two overlapping previews
// never read each other's output.
FilePreview document_page(const std::string& path, Deadline deadline) {
  auto dir = platform::make_private_temp_dir("varnel_convert_lo");
  if (!dir) return cannot_open_preview(dir.error());
  const fs::path out = *dir / "output.html";
  auto done = assets::doc_to_html_file(path, out.string(), deadline);
  if (!done) {
    remove_preview_dir(*dir);
    return cannot_open_preview("Document-to-HTML failed: " + done.error());
  }
  // Converted HTML is capped like any text: a huge document must not make a huge frame.
  auto html = read_text_capped(out.string(), deadline);
  // The HTML is in memory by now, so one removal serves both the failed and the successful read.
  remove_preview_dir(*dir);
  if (!html.ok) return cannot_open_preview(html.text);
  return {"page",
          "<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{font-family:-apple-system,sans-serif;"
          "padding:40px;max-width:800px;margin:0 auto;background:#0a0a0a;color:#e0e0e0;line-height:1.6}"
          "img{max-width:100%}table{border-collapse:collapse;width:100%}td,th{border:1px solid #333;padding:8px}"
          "a{color:#ef4444}</style></head><body>" +
              html.text + "</body></html>",
          ""};
}

FilePreview slides_pdf(const std::string& path, Deadline deadline) {
  auto dir = platform::make_private_temp_dir("varnel_slides");
  if (!dir) return cannot_open_preview(dir.error());
  const fs::path pdf = *dir / "varnel_slides.pdf";
  auto done = assets::slides_to_pdf_file(path, pdf.string(), deadline);
  if (!done) {
    remove_preview_dir(*dir);
    return cannot_open_preview(std::string(kNoConverter) + done.error());
  }
  // A conversion that reported success but left no file to open is answered like a missing
  // converter.
  auto f = open_preview_file(pdf.string());
  if (!f) {
    remove_preview_dir(*dir);
    return cannot_open_preview(std::string(kNoConverter));
  }
  if (data_url_too_large_for((*f)->size)) {
    remove_preview_dir(*dir);
    return text_preview("幻灯片太大");
  }
  // Asks for one byte more than the recorded size, so a file that grew since the check shows up as
  // longer. The check on the finished URL then measures what was really read.
  auto bytes = read_preview_prefix(**f, static_cast<std::size_t>((*f)->size) + 1, deadline);
  remove_preview_dir(*dir);
  if (!bytes) return cannot_open_preview(bytes.error());
  std::string url = "data:application/pdf;base64," + base64_encode(*bytes);
  if (data_url_too_large(url)) return text_preview("幻灯片太大");
  return {"pdf", std::move(url), ""};
}

FilePreview workbook_sheet(const std::string& path, Deadline deadline) {
  auto text = assets::workbook_file_text(path, assets::CellStyle::preview, deadline);
  if (!text) return cannot_open_preview(text.error());
  return {"sheet", std::move(*text), ""};
}

// Text that parses as one JSON value is indented by two spaces. Anything else is shown as it came,
// such as several records on separate lines, or a text cut at the cap, whose added note is not
// JSON.
FilePreview json_preview_text(const std::string& text) {
  ojson v = parse_ojson(text, false);
  if (v.is_discarded()) return {"text", text, ""};
  try {
    return {"text", v.dump(2), ""};
  } catch (const std::exception&) {
    return {"text", text, ""};
  }
}

// The comparison is exact, so the sets must be written in lower case, as file_extension_lower
// returns them.
bool ext_one_of(std::string_view ext, std::initializer_list<std::string_view> set) {
  for (auto e : set)
    if (e == ext) return true;
  return false;
}

}  // namespace

FilePreview text_preview(std::string message) { return {"text", std::move(message), ""}; }

// A name without a dot is returned whole: "v1.2/Makefile" gives "makefile", and a file called just
// "pdf" is treated as a PDF. "a.tar.GZ" gives "gz", and "notes." gives the empty string.
std::string file_extension_lower(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Works line by line and knows only fences, three heading levels, blank lines and paragraphs;
// inline marks such as ** appear literally. Line text goes through html_escape before it is added,
// so tags in the Markdown show as text.
std::string render_markdown_page(std::string_view md) {
  std::string out =
      "<!DOCTYPE html><html><head><meta charset='utf-8'><meta name='viewport' "
      "content='width=device-width,initial-scale=1'><style>body{font-family:-apple-system,sans-serif;padding:20px;"
      "background:#0c0c0e;color:#eee;line-height:1.55}pre{white-space:pre-wrap;background:#16161a;padding:12px;"
      "border-radius:8px}code{font-family:ui-monospace,monospace}h1,h2,h3{line-height:1.25}a{color:#f0a0c0}"
      "</style></head><body>";
  bool code = false;
  std::size_t pos = 0;
  while (pos < md.size()) {
    auto nl = md.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? md.substr(pos) : md.substr(pos, nl - pos);
    // A final newline moves pos to the end, so it adds no blank line of its own.
    pos = nl == std::string_view::npos ? md.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Tested before the code branch, or a fence could never close. What follows the backticks,
    // such as a language name, is dropped.
    if (line.starts_with("```")) {
      out += code ? "</code></pre>" : "<pre><code>";
      code = !code;
      continue;
    }
    if (code) {
      out += html_escape(line);
      out += '\n';
    } else if (line.size() > 3 && line.starts_with("### ")) {
      out += "<h3>" + html_escape(line.substr(4)) + "</h3>";
    } else if (line.size() >= 3 && line.starts_with("## ")) {
      out += "<h2>" + html_escape(line.substr(3)) + "</h2>";
    } else if (line.size() >= 2 && line.starts_with("# ")) {
      out += "<h1>" + html_escape(line.substr(2)) + "</h1>";
    } else if (utf8::trim(line).empty()) {
      out += "<br>";
    } else {
      out += "<p>" + html_escape(line) + "</p>";
    }
  }
  // A text cut at the cap may have lost its closing fence; the block is closed here so the page's
  // end tags stay outside it.
  if (code) out += "</code></pre>";
  out += "</body></html>";
  return out;
}

// Only the part after the last comma is measured. Base64 contains no comma, so that is the payload
// without its header; a string with no comma is measured whole.
bool data_url_too_large(std::string_view data_url) {
  auto comma = data_url.rfind(',');
  std::string_view b64 = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
  return b64.size() > kDataUrlBase64Max;
}

// The limit allows 11,184,810 / 4 = 2,796,202 whole groups, so 8,388,606 bytes still fit and one
// byte more is refused. Dividing first keeps a huge size from overflowing.
bool data_url_too_large_for(std::uintmax_t bytes) {
  // Base64 takes four characters per started group of three bytes.
  return bytes / 3 + (bytes % 3 != 0) > kDataUrlBase64Max / 4;
}

CappedText read_text_capped(const std::string& path, Deadline deadline) {
  auto f = open_preview_file(path);
  if (!f) return {false, f.error()};
  auto bytes = read_preview_prefix(**f, kTextReadLimit, deadline);
  if (!bytes) return {false, bytes.error()};
  std::string_view whole = *bytes;
  // Only a read that stopped at the limit may end inside a character.
  if (bytes->size() == kTextReadLimit) whole = complete_prefix(whole);
  // One invalid sequence refuses the whole file, so binary data under a text extension becomes a
  // failure message and not garbled text.
  if (!utf8::valid(whole)) return {false, std::string(kNotUtf8)};
  return cap_preview_text(std::string(whole));
}

// The kind is passed through unchanged, while the MIME type comes from the path and not from the
// bytes. PDFs take this route as well.
FilePreview preview_media_file(const std::string& path, std::string_view kind, Deadline deadline) {
  auto f = open_preview_file(path);
  if (!f) return cannot_open_preview(f.error());
  // Refused from the size alone: a video of gigabytes is never read.
  if (data_url_too_large_for((*f)->size)) return text_preview(std::string(kTooLarge));
  auto bytes = read_preview_prefix(**f, static_cast<std::size_t>((*f)->size) + 1, deadline);
  if (!bytes) return cannot_open_preview(bytes.error());
  std::string url = fmt::format("data:{};base64,{}", assets::data_url_mime_for_path(path), base64_encode(*bytes));
  if (data_url_too_large(url)) return text_preview(std::string(kTooLarge));
  return {std::string(kind), std::move(url), ""};
}

namespace {

FilePreview preview_by_extension(const std::string& path, Deadline deadline) {
  const std::string ext = file_extension_lower(path);
  if (ext_one_of(ext, {"png", "jpg", "jpeg", "gif", "bmp", "ico", "webp", "avif"}))
    return preview_media_file(path, "image", deadline);
  if (ext_one_of(ext, {"mp4", "mov", "m4v", "webm"})) return preview_media_file(path, "video", deadline);
  if (ext_one_of(ext, {"mp3", "wav", "ogg", "aac", "m4a", "flac"})) return preview_media_file(path, "audio", deadline);
  if (ext == "pdf") return preview_media_file(path, "pdf", deadline);
  if (ext_one_of(ext, {"doc", "docx", "rtf", "pages"})) return document_page(path, deadline);
  if (ext_one_of(ext, {"ppt", "pptx", "key"})) return slides_pdf(path, deadline);
  if (ext_one_of(ext, {"xls", "xlsx", "numbers"})) return workbook_sheet(path, deadline);
  // From here on the content must be UTF-8, and a capped text carries its note into the page or
  // sheet made from it. An unknown extension ends as plain text.
  auto text = read_text_capped(path, deadline);
  if (!text.ok) return cannot_open_preview(text.text);
  if (ext == "svg")
    return {"page", "<!DOCTYPE html><html><body style='margin:0;background:#111'>" + text.text + "</body></html>", ""};
  if (ext == "html" || ext == "htm") return {"page", std::move(text.text), ""};
  if (ext == "md" || ext == "mdx") return {"page", render_markdown_page(text.text), ""};
  if (ext == "csv" || ext == "tsv") return {"sheet", std::move(text.text), ""};
  if (ext == "json" || ext == "jsonl") return json_preview_text(text.text);
  return {"text", std::move(text.text), ""};
}

}  // namespace

FilePreview relay_preview_file(const std::string& path) { return preview_by_extension(path, kNoDeadline); }

std::optional<FilePreview> relay_preview_file(const std::string& path, Deadline deadline) {
  auto preview = preview_by_extension(path, deadline);
  // Tested after the work, so a failure message caused by running out of time is dropped along
  // with a preview that was finished too late.
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  return preview;
}

}  // namespace varnel::relay
