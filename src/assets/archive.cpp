#include "assets/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include "assets/zip.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/path_policy.hpp"
#include "platform/regular_file.hpp"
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

Result<UniqueFd> open_confined_file(int root, const std::vector<std::string>& parts) {
  VR_TRY(dir, open_confined_dirs(root, parts, parts.size() - 1));
  // A link at the target is refused rather than followed; O_NONBLOCK keeps a FIFO left
  // there from stalling the call.
  UniqueFd out(::openat(dir.get(), parts.back().c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!out) return os_fail(errno);
  return out;
}

namespace {

constexpr std::string_view kTempPrefix = ".vr-tmp-";
constexpr std::size_t kTempDigits = 6;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file open as `fd` is still the one named `name` in `dir`.
bool still_named(int fd, int dir, const std::string& name) {
  struct stat mine {
  }, named{};
  return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(mine, named);
}

struct TempFile {
  UniqueFd fd;
  std::string name;
};

// The lock is what tells a sweep the writer is alive; a name the sweep took first is
// given up for another.
Result<TempFile> create_temp_file(int dir) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::string name = std::string(kTempPrefix) + ids::random_hex(kTempDigits / 2);
    UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno == EEXIST) continue;
    if (!fd) return os_fail(errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_named(fd.get(), dir, name))
      return TempFile{std::move(fd), std::move(name)};
  }
  return os_fail(EEXIST);
}

// An existing regular target keeps its mode; a link there is refused rather than
// replaced, a folder there cannot be.
Status prepare_target(int dir, const std::string& name, int tmp) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Status{} : os_fail(errno);
  if (S_ISLNK(st.st_mode)) return os_fail(ELOOP);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (tmp >= 0 && S_ISREG(st.st_mode)) (void)::fchmod(tmp, st.st_mode & 07777);
  return {};
}

// Puts the whole temporary file in place, or removes it.
Status settle(int dir, const TempFile& tmp, const std::string& name, Status written) {
  if (written) written = prepare_target(dir, name, tmp.fd.get());
  if (written && ::renameat(dir, tmp.name.c_str(), dir, name.c_str()) != 0) written = os_fail(errno);
  if (!written) ::unlinkat(dir, tmp.name.c_str(), 0);
  return written;
}

// Removes from the open folder the temporary files no running writer holds.
void remove_stale_temp_files(int dir) {
  int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listed), &::closedir);
  if (!d) {
    ::close(listed);
    return;
  }
  while (const dirent* ent = ::readdir(d.get())) {
    const std::string name = ent->d_name;
    if (!is_temp_file_name(name)) continue;
    UniqueFd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held while its writer lives; a killed writer's lock went with it.
    if (::flock(f.get(), LOCK_EX | LOCK_NB) == 0 && still_named(f.get(), dir, name)) ::unlinkat(dir, name.c_str(), 0);
  }
}

Status write_entry_in(const zip::Reader& reader, const zip::Entry& e, int dir, const std::string& name,
                      const zip::Sink& counted) {
  VR_CHECK(prepare_target(dir, name, -1));
  VR_TRY(tmp, create_temp_file(dir));
  // The reader checks size and CRC before it returns, so only a verified entry is renamed.
  Status written = reader.read(e, [&](std::string_view chunk) -> Status {
    if (counted) VR_CHECK(counted(chunk));
    return platform::write_fully(tmp.fd.get(), chunk);
  });
  return settle(dir, tmp, name, std::move(written));
}

}  // namespace

bool is_temp_file_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits || !name.starts_with(kTempPrefix)) return false;
  for (char c : name.substr(kTempPrefix.size()))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Status write_confined_entry(const zip::Reader& reader, const zip::Entry& e, int root,
                            const std::vector<std::string>& parts, const zip::Sink& counted) {
  VR_TRY(dir, open_confined_dirs(root, parts, parts.size() - 1));
  return write_entry_in(reader, e, dir.get(), parts.back(), counted);
}

Status write_confined_file(int root, const std::vector<std::string>& parts, std::string_view bytes) {
  VR_TRY(out, open_confined_file(root, parts));
  return platform::write_fully(out.get(), bytes);
}

namespace {

using DirId = std::pair<dev_t, ino_t>;

DirId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct Extraction {
  const zip::Reader& reader;
  int root;
  std::set<DirId> swept;  // folders whose leftovers of an earlier run are gone
};

Status extract_entry(Extraction& x, const zip::Entry& e) {
  auto parts = zip::enclosed_name(e.name);
  if (!parts) return fail(std::string(kUnsafeZipPath));
  if (e.is_dir()) {
    VR_TRY(dir, open_confined_dirs(x.root, *parts, parts->size()));
    return {};
  }
  if (parts->empty()) return os_fail(EISDIR);
  VR_TRY(dir, open_confined_dirs(x.root, *parts, parts->size() - 1));
  struct stat st {};
  if (::fstat(dir.get(), &st) == 0 && x.swept.insert(id_of(st)).second) remove_stale_temp_files(dir.get());
  return write_entry_in(x.reader, e, dir.get(), parts->back(), {});
}

// The declared sizes bound the whole write, since the reader stops an entry that inflates
// past its own; so the refusal comes before anything is written.
Status check_inflation(const zip::Reader& reader, int root, const ExtractLimits& limits) {
  std::uint64_t allowed = limits.max_total_bytes;
  if (struct statvfs vfs{}; ::fstatvfs(root, &vfs) == 0) {
    const unsigned __int128 free_bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    const unsigned __int128 usable = free_bytes > limits.free_space_margin ? free_bytes - limits.free_space_margin : 0;
    if (usable < allowed) allowed = static_cast<std::uint64_t>(usable);
  }
  unsigned __int128 total = 0;
  for (const zip::Entry& e : reader.entries()) {
    if (e.is_dir()) continue;
    total += e.size;
    if (e.size > limits.ratio_floor && e.size > static_cast<unsigned __int128>(e.compressed_size) * limits.max_ratio)
      return fail(fmt::format("archive refused: entry {} unpacks {} bytes from {} (more than {}:1)",
                              utf8::lossy(e.name), e.size, e.compressed_size, limits.max_ratio));
  }
  if (total > allowed)
    return fail(
        fmt::format("archive refused: its entries unpack to {} bytes, more than the {} bytes allowed "
                    "at the destination",
                    static_cast<std::uint64_t>(total), allowed));
  return {};
}

// The app's data folder as an archive command meets it: by its identity where it exists,
// and by its name in its parent, where an entry would make it.
struct DataFolder {
  std::optional<DirId> self, parent;
  std::string name;
};

DataFolder data_folder() {
  const fs::path real = platform::real_path(platform::data_dir());
  DataFolder out{{}, {}, real.filename().string()};
  if (struct stat st{}; ::stat(real.c_str(), &st) == 0) out.self = id_of(st);
  if (struct stat st{}; ::stat(real.parent_path().c_str(), &st) == 0) out.parent = id_of(st);
  return out;
}

bool is_data_folder(const DataFolder& d, const struct stat& st) { return d.self && *d.self == id_of(st); }

// Whether an entry's folders (existing ones opened without following a link, as the
// extraction opens them) pass through the data folder or would make it.
bool enters_data_folder(const DataFolder& d, int root, const std::vector<std::string>& parts, std::size_t count) {
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; cur && i < count; ++i) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return false;
    if (d.parent && *d.parent == id_of(st) && parts[i] == d.name) return true;
    cur.reset(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (cur && ::fstat(cur.get(), &st) == 0 && is_data_folder(d, st)) return true;
  }
  return false;
}

// Every entry is judged before the first is written.
Status check_data_folder(const zip::Reader& reader, int root) {
  const DataFolder d = data_folder();
  struct stat st {};
  if (::fstat(root, &st) == 0 && is_data_folder(d, st)) return fail(std::string(kIntoDataFolder));
  for (const zip::Entry& e : reader.entries()) {
    auto parts = zip::enclosed_name(e.name);
    if (!parts) continue;  // refused as unsafe when its turn comes
    if (enters_data_folder(d, root, *parts, e.is_dir() ? parts->size() : parts->size() - (parts->empty() ? 0 : 1)))
      return fail(fmt::format("{}: {}", kIntoDataFolder, utf8::lossy(e.name)));
  }
  return {};
}

struct PackWalk {
  zip::Writer& writer;
  fs::path base;
  fs::path base_real;             // what a link below the base must stay inside
  std::set<DirId> archive;        // the archive being written and the one it replaces, never packed
  std::set<DirId> private_files;  // the app's stores and secrets, by identity (hard links too)
  std::set<DirId> open_dirs;      // the folders being walked, so a link cycle ends
};

bool skipped_name(const std::string& name) { return name.starts_with('.') || name == "node_modules"; }

std::string entry_name(const fs::path& file, const fs::path& base) {
  fs::path rel = file.lexically_relative(base);
  std::string text = utf8::lossy((rel.empty() ? file : rel).native());
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// A link is followed only while its real path stays below the source folder and is none
// of the app's private files.
bool link_allowed(const PackWalk& w, const fs::path& link) {
  const fs::path real = platform::real_path(link);
  if (platform::real_path_within(real, w.base_real) && !platform::is_app_private_path(real)) return true;
  log::info("[VR-ASSETS] zip_directory: left out {}, a link leading out of the folder or to a private file",
            utf8::lossy(link.native()));
  return false;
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
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !link_allowed(w, p)) continue;
    const bool have = ::stat(p.c_str(), &st) == 0;
    if (have && S_ISDIR(st.st_mode)) {
      DirId sub = id_of(st);
      if (w.open_dirs.contains(sub)) continue;
      VR_CHECK(add_directory_to_zip(w, p, sub));
      continue;
    }
    if (have && w.archive.contains(id_of(st))) continue;
    if (have && w.private_files.contains(id_of(st))) {
      log::info("[VR-ASSETS] zip_directory: left out {}, a private file of the app", utf8::lossy(p.native()));
      continue;
    }
    VR_CHECK(add_file(w, p));
  }
  if (ec) return os_fail(ec.value());
  w.open_dirs.erase(id);
  return {};
}

}  // namespace

Result<std::string> unzip_archive(const std::string& zip_path, const std::string& dest_dir,
                                  const ExtractLimits& limits) {
  const fs::path real_dest = platform::real_path(dest_dir);
  if (platform::real_path_within(real_dest, platform::real_path(platform::data_dir())))
    return fail(std::string(kIntoDataFolder));
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) return os_fail(ec.value());
  VR_TRY(reader, zip::Reader::open(zip_path));
  UniqueFd root(::open(real_dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return os_fail(errno);
  VR_CHECK(check_data_folder(reader, root.get()));
  VR_CHECK(check_inflation(reader, root.get(), limits));
  Extraction x{reader, root.get(), {}};
  for (const zip::Entry& e : reader.entries()) VR_CHECK(extract_entry(x, e));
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
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    dest = root / default_archive_name(src_dir, ms);
  }
  // A link at the destination is written through, to the file it names.
  std::error_code ec;
  const fs::path target = fs::is_symlink(fs::symlink_status(dest, ec)) ? platform::real_path(dest) : dest;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_fail(errno);
  if (struct stat at{};
      platform::real_path_within(platform::real_path(folder), platform::real_path(platform::data_dir())) ||
      (::fstat(dir.get(), &at) == 0 && is_data_folder(data_folder(), at)))
    return fail(std::string(kIntoDataFolder));
  VR_CHECK(prepare_target(dir.get(), name, -1));
  remove_stale_temp_files(dir.get());
  VR_TRY(tmp, create_temp_file(dir.get()));
  UniqueFd out(::fcntl(tmp.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!out) {
    Status dup_failed = os_fail(errno);
    (void)settle(dir.get(), tmp, name, dup_failed);
    return fail(dup_failed.error());
  }
  std::set<DirId> archive;
  struct stat st {};
  if (::fstat(tmp.fd.get(), &st) == 0) archive.insert(id_of(st));
  if (::fstatat(dir.get(), name.c_str(), &st, 0) == 0) archive.insert(id_of(st));
  zip::Writer writer(std::move(out), zip::DosTime::now_utc());
  PackWalk walk{writer, fs::path(src_dir), platform::real_path(src_dir), archive, platform::app_private_file_ids(), {}};
  if (auto added = add_directory_to_zip(walk, src_dir, id_of(src_st)); !added) {
    // What was started stays as a readable archive; one past the 32-bit limit cannot be.
    Status kept = added.error() == zip::kLargeFile ? added : writer.finish();
    (void)settle(dir.get(), tmp, name, kept);
    return fail(added.error());
  }
  Status finished = writer.finish();
  if (finished && ::fsync(tmp.fd.get()) != 0) finished = os_fail(errno);
  VR_CHECK(settle(dir.get(), tmp, name, std::move(finished)));
  return dest.string();
}

}  // namespace varnel::assets
