#include "assets/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include "assets/zip.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/path_policy.hpp"
#include "platform/temp_dir.hpp"

namespace varnel::assets {

namespace fs = std::filesystem;
using platform::os_fail;
using platform::UniqueFd;

// One folder below an open one, made when missing; a link there is refused (ELOOP), so
// no entry can lead out of the destination through one.
static Result<UniqueFd> open_child_dir(int parent, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent, name.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return os_fail(errno);
    fd.reset(::openat(parent, name.c_str(), kFlags));
  }
  if (!fd) return os_fail(errno);
  return fd;
}

// Walks the components from the destination, one folder at a time.
Result<UniqueFd> open_confined_dirs(int root, const std::vector<std::string>& parts, std::size_t count) {
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return os_fail(errno);
  for (std::size_t i = 0; i < count; ++i) {
    VR_TRY(next, open_child_dir(cur.get(), parts[i]));
    cur = std::move(next);
  }
  return cur;
}

namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = ::write(fd, bytes.data(), bytes.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return os_fail(errno);
    bytes.remove_prefix(static_cast<std::size_t>(k));
  }
  return {};
}

}  // namespace

Result<UniqueFd> open_confined_file(int root, const std::vector<std::string>& parts) {
  VR_TRY(dir, open_confined_dirs(root, parts, parts.size() - 1));
  // A link at the target is refused rather than followed; O_NONBLOCK keeps a FIFO left
  // there from stalling the call.
  UniqueFd out(::openat(dir.get(), parts.back().c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!out) return os_fail(errno);
  return out;
}

Status write_confined_entry(const zip::Reader& reader, const zip::Entry& e, int root,
                            const std::vector<std::string>& parts, const zip::Sink& counted) {
  VR_TRY(out, open_confined_file(root, parts));
  return reader.read(e, [&](std::string_view chunk) -> Status {
    if (counted) VR_CHECK(counted(chunk));
    return write_all(out.get(), chunk);
  });
}

Status write_confined_file(int root, const std::vector<std::string>& parts, std::string_view bytes) {
  VR_TRY(out, open_confined_file(root, parts));
  return write_all(out.get(), bytes);
}

namespace {

Status extract_entry(const zip::Reader& reader, const zip::Entry& e, int root) {
  auto parts = zip::enclosed_name(e.name);
  if (!parts) return fail(std::string(kUnsafeZipPath));
  if (e.is_dir()) {
    VR_TRY(dir, open_confined_dirs(root, *parts, parts->size()));
    return {};
  }
  if (parts->empty()) return os_fail(EISDIR);
  return write_confined_entry(reader, e, root, *parts);
}

using DirId = std::pair<dev_t, ino_t>;

struct PackWalk {
  zip::Writer& writer;
  fs::path base;
  std::optional<DirId> archive;  // the archive being written, never packed into itself
  std::set<DirId> open_dirs;     // the folders being walked, so a link cycle ends
};

bool skipped_name(const std::string& name) { return name.starts_with('.') || name == "node_modules"; }

std::string entry_name(const fs::path& file, const fs::path& base) {
  fs::path rel = file.lexically_relative(base);
  std::string text = utf8::lossy((rel.empty() ? file : rel).native());
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

Status add_file(PackWalk& w, const fs::path& file) {
  VR_CHECK(w.writer.start_file(entry_name(file, w.base)));
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return os_fail(errno);
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t k = ::read(in.get(), buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) return {};
    if (k < 0) return os_fail(errno);
    if (k == 0) return {};
    VR_CHECK(w.writer.write(std::string_view(buf.data(), static_cast<std::size_t>(k))));
  }
}

Status add_directory_to_zip(PackWalk& w, const fs::path& dir, const DirId& id) {
  w.open_dirs.insert(id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return os_fail(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (skipped_name(utf8::lossy(p.filename().native()))) continue;
    struct stat st {};
    const bool have = ::stat(p.c_str(), &st) == 0;
    if (have && S_ISDIR(st.st_mode)) {
      DirId sub{st.st_dev, st.st_ino};
      if (w.open_dirs.contains(sub)) continue;
      VR_CHECK(add_directory_to_zip(w, p, sub));
      continue;
    }
    if (have && w.archive && *w.archive == DirId{st.st_dev, st.st_ino}) continue;
    VR_CHECK(add_file(w, p));
  }
  if (ec) return os_fail(ec.value());
  w.open_dirs.erase(id);
  return {};
}

}  // namespace

Result<std::string> unzip_archive(const std::string& zip_path, const std::string& dest_dir) {
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) return os_fail(ec.value());
  VR_TRY(reader, zip::Reader::open(zip_path));
  UniqueFd root(::open(platform::real_path(dest_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return os_fail(errno);
  for (const zip::Entry& e : reader.entries()) VR_CHECK(extract_entry(reader, e, root.get()));
  return dest_dir;
}

std::string default_archive_name(const fs::path& src, std::int64_t now_ms) {
  // The last named component: none for a root or a path ending in "..".
  std::string last;
  for (const auto& c : src) {
    std::string t = utf8::lossy(c.native());
    if (!t.empty() && t != "." && t != "/") last = t;
  }
  if (last.empty() || last == "..") last = "bundle";
  return last + "-" + std::to_string(now_ms < 0 ? 0 : now_ms) + ".zip";
}

Result<std::string> zip_directory(const std::string& src_dir, const std::optional<std::string>& dest_zip) {
  struct stat src_st {};
  if (::stat(src_dir.c_str(), &src_st) != 0 || !S_ISDIR(src_st.st_mode)) return fail(std::string(kSrcNotDirectory));
  fs::path dest;
  if (dest_zip && !dest_zip->empty()) {
    dest = *dest_zip;
  } else {
    VR_TRY(root, platform::private_temp_root());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    dest = root / default_archive_name(src_dir, ms);
  }
  UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return os_fail(errno);
  struct stat dest_st {};
  std::optional<DirId> archive;
  if (::fstat(fd.get(), &dest_st) == 0) archive = DirId{dest_st.st_dev, dest_st.st_ino};
  zip::Writer writer(std::move(fd), zip::DosTime::now_utc());
  PackWalk walk{writer, fs::path(src_dir), archive, {}};
  if (auto added = add_directory_to_zip(walk, src_dir, {src_st.st_dev, src_st.st_ino}); !added) {
    // What was started stays readable as an archive, except past the 32-bit limit.
    if (added.error() != zip::kLargeFile) (void)writer.finish();
    return fail(added.error());
  }
  VR_CHECK(writer.finish());
  return dest.string();
}

}  // namespace varnel::assets
