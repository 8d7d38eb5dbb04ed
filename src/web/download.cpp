/*
 * Downloads a URL and puts the file at its target only once it is complete and has passed the
 * checks. The body streams piece by piece into a temporary file, while its first 10000 bytes are
 * also kept in memory for the media checks and error previews. PartFile owns the descriptor, the
 * temporary file and any new folders, so every early return cleans up through it. Only the rename,
 * followed by clearing PartFile's paths, makes the result permanent.
 */
#include "web/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/path_policy.hpp"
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

// Units are decimal: 1000 gives 1000B, 1500 gives 1.5KB and 2500000 gives 2.5MB.
std::string size_text(std::size_t n) {
  if (n <= 1000) return fmt::format("{}B", n);
  if (n <= 1000000) return fmt::format("{:.1f}KB", static_cast<double>(n) / 1000.0);
  return fmt::format("{:.1f}MB", static_cast<double>(n) / 1000000.0);
}

// Serves both as the cap on the bytes kept in memory and as the size below which media files are
// checked more strictly, so a file under it is held there whole.
constexpr std::size_t kSmallFile = 10000;
std::atomic<std::uint64_t> part_counter{0};

bool write_all(int fd, std::string_view bytes) {
  // write may take only part of the data, so the rest is offered again. An interrupted call is
  // retried, and a result of zero counts as failure so that the loop cannot spin.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The temporary file of a download and the folders made for it: a download that does
// not finish leaves neither behind.
struct PartFile {
  // created is the topmost folder made for this download and is removed with everything in it. An
  // empty path means there is nothing to remove.
  std::filesystem::path path, created;
  int fd = -1;
  ~PartFile() { discard(); }
  void discard() {
    // Each member is reset as it is released, so an explicit discard followed by the destructor
    // does no work twice.
    if (fd >= 0) ::close(std::exchange(fd, -1));
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(std::exchange(path, {}), ec);
    if (!created.empty()) std::filesystem::remove_all(std::exchange(created, {}), ec);
  }
  // The message is built before the call, so an errno text in it is read before the cleanup's own
  // system calls can change errno.
  Result<std::string> fail(std::string text) {
    discard();
    return varnel::fail(std::move(text));
  }
};

}  // namespace

bool sniff_media_kind(std::string_view d, std::string_view ext) {
  // Twelve bytes is what the longest check needs: the WEBP mark fills bytes 8 to 11, behind RIFF
  // and its four-byte size.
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
  // An extension without a case here passes, which is how svg gets through.
  return true;
}

Result<std::string> download_file_tool(const std::string& url, const std::string& path, const WebSettings& s) {
  // The client's own cap is lifted because the loop below enforces download_max_bytes as the
  // pieces arrive.
  WebClient client(s.download_timeout, s.page_redirects, std::numeric_limits<std::size_t>::max());
  auto resp = client.get(url, {{"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36"},
                               {"Accept", "*/*"},
                               {"Referer", url}});
  if (!resp) return fail("Download failed: " + resp.error());
  if (!resp->success())
    return fail(fmt::format("Download failed: HTTP {} for {}", status_with_phrase(resp->status()), url));
  std::string type = resp->header("content-type").value_or("unknown");
  for (char c : type)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) {
      // Keeps control and non-ASCII bytes of the header out of the messages built from it.
      type = "unknown";
      break;
    }
  namespace fs = std::filesystem;
  // The target's real place (the path check judged it, links included); the body goes
  // to a temporary file beside it as it arrives and is renamed over it at the end.
  const fs::path target = platform::real_path(path);
  PartFile part;
  if (target.has_parent_path()) {
    std::error_code ec;
    // Climbs until a folder exists, noting each missing one, so the last noted is the topmost:
    // with only /a present, /a/b/c/f leaves created at /a/b. This must run before
    // create_directories, after which nothing is missing. symlink_status does not follow links, so
    // a dangling link counts as present.
    for (fs::path q = target.parent_path(); q.has_relative_path() && !fs::exists(fs::symlink_status(q, ec));
         q = q.parent_path())
      part.created = q;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      part.discard();
      return fail("Cannot create dirs: " + ec.message());
    }
  }
  // It lies in the target's folder because rename cannot cross file systems. The process id and
  // the counter keep parallel downloads to one target apart.
  part.path = target.parent_path() /
              fmt::format(".{}.part-{}-{}", target.filename().string(), ::getpid(), part_counter.fetch_add(1));
  // O_EXCL makes the open fail if the name is already taken, instead of writing into that file.
  part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (part.fd < 0) {
    // Saved first because discard makes system calls that may overwrite errno.
    int e = errno;
    part.discard();
    return fail("Cannot save file: " + std::string(std::strerror(e)));
  }
  std::string head;  // the leading bytes the media checks and previews look at
  std::uint64_t total = 0;
  for (bool ended = false; !ended;) {
    auto piece = resp->next_piece(s.download_timeout);
    switch (piece.kind) {
      case platform::BodyPiece::Data:
        total += piece.data.size();
        // Tested before the write, so the file on disk never grows past the limit; a body of
        // exactly the limit is accepted.
        if (total > s.download_max_bytes)
          return part.fail(fmt::format("Download failed: the file is larger than the download limit of {} bytes",
                                       s.download_max_bytes));
        // Takes only what still fits: with 9000 bytes held, a piece of 4000 adds 1000.
        if (head.size() < kSmallFile) head.append(piece.data, 0, std::min(piece.data.size(), kSmallFile - head.size()));
        if (!write_all(part.fd, piece.data)) return part.fail("Cannot save file: " + std::string(std::strerror(errno)));
        break;
      case platform::BodyPiece::End:
        ended = true;
        break;
      case platform::BodyPiece::Error:
        return part.fail("Read body failed: " + piece.error);
      case platform::BodyPiece::Timeout:
        return part.fail("Read body failed: timed out");
      case platform::BodyPiece::Cancelled:
        return part.fail("Read body failed: cancelled");
    }
  }
  if (total == 0) return part.fail("Downloaded file is empty.");

  auto dot = path.rfind('.');
  // The extension comes from the path as given: clip.MP4 gives mp4. With /out.d/file it is
  // "d/file", which matches no entry, so the media checks are skipped.
  std::string ext = utf8::to_lower(dot == std::string::npos ? path : path.substr(dot + 1));
  if (one_of(ext,
             {"webm", "jpeg", "webp", "mp4", "mov", "avi", "mkv", "png", "jpg", "gif", "svg", "mp3", "wav", "ogg"})) {
    std::string preview = utf8::lossy(std::string_view(head).substr(0, 500));
    // This check holds at any size, while the two after it look only at files under 10000 bytes.
    if (type.find("application/json") != std::string::npos || type.find("text/html") != std::string::npos)
      return part.fail(fmt::format("Download returned {} instead of media file. Body: {}", type, preview));
    if (total < kSmallFile && !sniff_media_kind(head, ext))
      return part.fail(fmt::format("Downloaded file ({} bytes) does not appear to be a valid {} file. Content: {}",
                                   total, ext, preview));
    // Reached even when the signature matched: a video this short is refused anyway.
    if (total < kSmallFile && one_of(ext, {"webm", "mp4", "mov", "avi", "mkv"}))
      return part.fail(fmt::format("Downloaded video is suspiciously small ({} bytes). Likely an error response: {}",
                                   total, preview));
  }
  // Closed before the rename because close can still report a failed write. The descriptor is
  // cleared first so the destructor does not close it again.
  if (::close(std::exchange(part.fd, -1)) != 0)
    return part.fail("Cannot save file: " + std::string(std::strerror(errno)));
  if (::rename(part.path.c_str(), target.c_str()) != 0)
    return part.fail("Cannot save file: " + std::string(std::strerror(errno)));
  part.path.clear();
  // Without this the destructor would delete the new folders together with the finished file.
  part.created.clear();
  return fmt::format("✅ Downloaded {} → {} ({}, {})", first_chars(url, 80), path, size_text(total), type);
}

}  // namespace varnel::web
