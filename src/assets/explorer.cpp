/*
 * Backs a file explorer: lists a directory, reads files as base64 or data URLs, and creates,
 * renames, deletes and copies entries. The calls share no state and each works from the paths it
 * is given. Changes report the system's error text, whereas a listing that fails just comes back
 * short or empty.
 */
#include "assets/explorer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"

namespace varnel::assets {

namespace fs = std::filesystem;
using platform::os_fail;
using platform::UniqueFd;

namespace {

Result<std::string> read_explorer_file(const std::string& path) {
  VR_TRY(file, platform::open_regular_file(path));
  return platform::read_whole(file);
}

}  // namespace

std::vector<FileEntry> read_dir(const std::string& path) {
  fs::path dir = path;
  // An empty path means the home directory, or "/" when no usable home is known.
  if (path.empty()) {
    dir = platform::home_dir();
    if (dir.empty() || dir == ".") dir = "/";
  }
  std::vector<FileEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = dir / it->path().filename();
    std::error_code dec;
    // The directory test uses the real path and follows links, so a link to a directory is listed
    // as one; an error in the test counts as "not a directory". Name and path are converted to
    // valid UTF-8 only for the result.
    out.push_back({utf8::lossy(p.filename().native()), utf8::lossy(p.native()), fs::is_directory(p, dec)});
  }
  std::stable_sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return out;
}

std::string data_url_mime_for_path(const std::string& path) {
  std::size_t dot = path.rfind('.');
  // Without a dot the whole path is taken as the extension, so a file given just as "png" counts
  // as an image. With "a.b/c" the extension is "b/c", which matches nothing.
  const std::string ext = utf8::to_lower(dot == std::string::npos ? path : path.substr(dot + 1));
  static const std::array<std::pair<std::string_view, std::string_view>, 15> types = {{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
  }};
  for (const auto& [e, type] : types)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

Result<std::string> read_file_base64(const std::string& path) {
  VR_TRY(bytes, read_explorer_file(path));
  return "data:" + data_url_mime_for_path(path) + ";base64," + base64_encode(bytes);
}

Result<std::string> read_file_raw_base64(const std::string& path) {
  VR_TRY(bytes, read_explorer_file(path));
  return base64_encode(bytes);
}

Status create_file(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return os_fail(ec.value());
  }
  // Exclusive: a file the user already has keeps its content.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return os_fail(errno);
  return {};
}

Status create_directory(const std::string& path) {
  std::error_code ec;
  // A directory that already exists is no error here, unlike an existing file in create_file.
  fs::create_directories(path, ec);
  if (ec) return os_fail(ec.value());
  return {};
}

Status rename_entry(const std::string& old_path, const std::string& new_path) {
  // With this flag the kernel refuses an existing target in the same step as the rename, so
  // nothing is overwritten.
  if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    // Kernels or file systems without the flag: the same check, with a small window.
    if (err != EINVAL && err != ENOSYS) return os_fail(err);
    struct stat st {};
    // lstat does not follow links, so even a dangling link at the new path counts as taken.
    if (::lstat(new_path.c_str(), &st) == 0) return os_fail(EEXIST);
    if (::rename(old_path.c_str(), new_path.c_str()) != 0) return os_fail(errno);
  }
  return {};
}

Status delete_entry(const std::string& path) {
  struct stat lst {};
  // A link is removed itself: one that points to a directory goes to unlink below, and the
  // directory keeps its contents. A missing path also ends up there, and unlink supplies the
  // error.
  const bool is_link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  std::error_code ec;
  if (!is_link && fs::is_directory(path, ec)) {
    fs::remove_all(path, ec);
    if (ec) return os_fail(ec.value());
    return {};
  }
  if (::unlink(path.c_str()) != 0) return os_fail(errno);
  return {};
}

Status copy_file(const std::string& src, const std::string& dest) {
  // Opened only as a check and not read: a source that open_regular_file refuses fails here,
  // before an existing destination is overwritten.
  VR_TRY(file, platform::open_regular_file(src));
  std::error_code ec;
  fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return os_fail(ec.value());
  return {};
}

}  // namespace varnel::assets
