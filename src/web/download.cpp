#include "web/download.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "web/web_client.hpp"
#include "web/web_text.hpp"

namespace varnel::web {

namespace {

bool at(std::string_view data, std::size_t offset, std::string_view bytes) {
  return data.size() >= offset + bytes.size() && data.substr(offset, bytes.size()) == bytes;
}

bool one_of(std::string_view ext, std::initializer_list<std::string_view> list) {
  for (auto e : list)
    if (ext == e) return true;
  return false;
}

std::string size_text(std::size_t n) {
  if (n <= 1000) return fmt::format("{}B", n);
  if (n <= 1000000) return fmt::format("{:.1f}KB", n / 1000.0);
  return fmt::format("{:.1f}MB", n / 1000000.0);
}

}  // namespace

bool sniff_media_kind(std::string_view d, std::string_view ext) {
  if (d.size() < 12) return false;
  if (ext == "webm" || ext == "mkv") return at(d, 0, "\x1A\x45\xDF\xA3");
  if (ext == "jpeg" || ext == "jpg") return at(d, 0, "\xFF\xD8\xFF");
  if (ext == "png") return at(d, 0, "\x89PNG");
  if (ext == "gif") return at(d, 0, "GIF8");
  if (ext == "webp") return at(d, 0, "RIFF") && at(d, 8, "WEBP");
  if (ext == "avi") return at(d, 0, "RIFF") && at(d, 8, "AVI");
  if (ext == "wav") return at(d, 0, "RIFF") && at(d, 8, "WAVE");
  if (ext == "mp4" || ext == "mov") return at(d, 4, "ftyp");
  if (ext == "mp3") return at(d, 0, "\xFF\xFB") || at(d, 0, "\xFF\xF3") || at(d, 0, "ID3");
  if (ext == "ogg") return at(d, 0, "OggS");
  return true;
}

Result<std::string> download_file_tool(const std::string& url, const std::string& path, const WebSettings& s) {
  WebClient client(s.download_timeout, s.page_redirects, std::numeric_limits<std::size_t>::max());
  auto resp = client.get(url, {{"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36"},
                               {"Accept", "*/*"},
                               {"Referer", url}});
  if (!resp) return fail("Download failed: " + resp.error());
  if (!resp->success()) return fail(fmt::format("Download failed: HTTP {} for {}", status_with_phrase(resp->status()), url));
  std::string type = resp->header("content-type").value_or("unknown");
  for (char c : type)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) {
      type = "unknown";
      break;
    }
  auto body = resp->bytes();
  if (!body) return fail("Read body failed: " + body.error());
  const std::string& data = *body;
  if (data.empty()) return fail("Downloaded file is empty.");

  auto dot = path.rfind('.');
  std::string ext = utf8::to_lower(dot == std::string::npos ? path : path.substr(dot + 1));
  if (one_of(ext, {"webm", "jpeg", "webp", "mp4", "mov", "avi", "mkv", "png", "jpg", "gif", "svg", "mp3", "wav", "ogg"})) {
    std::string preview = utf8::lossy(std::string_view(data).substr(0, 500));
    if (type.find("application/json") != std::string::npos || type.find("text/html") != std::string::npos)
      return fail(fmt::format("Download returned {} instead of media file. Body: {}", type, preview));
    if (data.size() < 10000 && !sniff_media_kind(data, ext))
      return fail(fmt::format("Downloaded file ({} bytes) does not appear to be a valid {} file. Content: {}",
                              data.size(), ext, preview));
    if (data.size() < 10000 && one_of(ext, {"webm", "mp4", "mov", "avi", "mkv"}))
      return fail(fmt::format("Downloaded video is suspiciously small ({} bytes). Likely an error response: {}",
                              data.size(), preview));
  }
  namespace fs = std::filesystem;
  fs::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("Cannot create dirs: " + ec.message());
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size())) || !out.flush())
    return fail("Cannot save file: " + std::string(std::strerror(errno)));
  return fmt::format("✅ Downloaded {} → {} ({}, {})", first_chars(url, 80), path, size_text(data.size()), type);
}

}  // namespace varnel::web
