/*
 * Reads and writes files in two ways: by plain path, and by name below a folder that is already
 * open. The path half streams a file in chunks of up to 64 KiB and builds the whole-file and UTF-8
 * readers on that one loop. The folder half walks down one component at a time and refuses links,
 * so a caller opens the root, finds or makes the subfolder, then reads or writes a name in it.
 * Descriptors opened here are owned by UniqueFd; those passed in as int are borrowed and stay
 * open.
 */
#include "publish/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_policy.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"

namespace varnel::publish {

namespace fs = std::filesystem;

Status stream_file(const fs::path& path, const std::function<Status(std::string_view)>& sink) {
  // O_NONBLOCK: a FIFO left in a folder never stalls the call.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return platform::os_fail(errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t k = ::read(fd.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    // A FIFO that has a writer but no bytes yet answers EAGAIN under O_NONBLOCK. It counts as the
    // end, just as a FIFO without a writer ends by returning 0.
    if (k < 0 && errno == EAGAIN) return {};
    if (k < 0) return platform::os_fail(errno);
    if (k == 0) return {};
    VR_CHECK(sink(std::string_view(buf, static_cast<std::size_t>(k))));
  }
}

Result<std::string> read_bytes(const fs::path& path) {
  std::string out;
  VR_CHECK(stream_file(path, [&](std::string_view chunk) -> Status {
    out.append(chunk);
    return {};
  }));
  return out;
}

Result<std::string> read_utf8(const fs::path& path) {
  VR_TRY(bytes, read_bytes(path));
  // The check runs on the whole text, since a chunk boundary may cut a multi-byte character in
  // two.
  if (!utf8::valid(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status write_bytes(const fs::path& path, std::string_view bytes) { return platform::write_file_atomic(path, bytes); }

bool is_file_at(const fs::path& path) {
  // The error_code overload turns a missing or unreachable path into false instead of an
  // exception. Links are followed here.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

using platform::os_fail;
using platform::UniqueFd;

std::string link_refusal(std::string_view shown) {
  return fmt::format("{} is a link: nothing is read or written through it", shown);
}

Result<UniqueFd> open_folder(const fs::path& dir) {
  // There is no O_NOFOLLOW here, unlike in the steps below the root: the caller's own path to the
  // workspace may pass through links.
  UniqueFd fd(::open(platform::real_path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_fail(errno);
  return fd;
}

namespace {

// Empty pieces are dropped: "materials//merchant-pack/" gives "materials" and "merchant-pack". An
// empty `rel` gives no pieces, so the folder walkers then return a duplicate of the root itself.
std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    if (end > at) out.emplace_back(rel.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One folder below `dir`, never through a link: nullopt when it is missing.
Result<std::optional<UniqueFd>> step_into(int dir, const std::string& name, std::string_view shown) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return std::optional<UniqueFd>(std::move(fd));
  // errno is saved first because the fstatat in is_link_at may overwrite it. The link question is
  // asked separately because a link opened with O_DIRECTORY and O_NOFOLLOW can fail as "not a
  // directory", which would hide the reason.
  const int err = errno;
  if (is_link_at(dir, name)) return fail(link_refusal(shown));
  if (err == ENOENT) return std::optional<UniqueFd>();
  return os_fail(err);
}

// The walkers replace their current descriptor at each step, which closes the old one; starting
// from a duplicate keeps the caller's root open.
UniqueFd dup_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace

Result<std::optional<UniqueFd>> find_own_folder(int root, std::string_view rel) {
  UniqueFd cur = dup_fd(root);
  if (!cur) return os_fail(errno);
  std::string shown;
  for (const auto& part : components(rel)) {
    shown += (shown.empty() ? "" : "/") + part;
    VR_TRY(next, step_into(cur.get(), part, shown));
    if (!next) return std::optional<UniqueFd>();
    cur = std::move(*next);
  }
  return std::optional<UniqueFd>(std::move(cur));
}

Result<UniqueFd> make_own_folder(int root, const fs::path& root_path, std::string_view rel) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd cur = dup_fd(root);
  if (!cur) return os_fail(errno);
  std::string shown;
  for (const auto& part : components(rel)) {
    shown += (shown.empty() ? "" : "/") + part;
    UniqueFd fd(::openat(cur.get(), part.c_str(), kFlags));
    if (!fd && errno == ENOENT) {
      // EEXIST is accepted because another process may make the folder between the failed open and
      // this call. The second open then decides, and still refuses a link.
      if (::mkdirat(cur.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(fmt::format("mkdir {}: {}", path_text(root_path / shown), platform::os_error(errno)));
      fd.reset(::openat(cur.get(), part.c_str(), kFlags));
    }
    if (!fd) {
      const int err = errno;
      if (is_link_at(cur.get(), part)) return fail(link_refusal(shown));
      return fail(fmt::format("mkdir {}: {}", path_text(root_path / shown), platform::os_error(err)));
    }
    cur = std::move(fd);
  }
  return cur;
}

Result<std::optional<std::string>> read_own_file(int dir, const std::string& name, std::uint64_t cap,
                                                 std::string_view shown) {
  // O_NONBLOCK: a FIFO standing there is refused below rather than waited on.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    // ELOOP is what open reports when O_NOFOLLOW meets a link as the last component.
    if (err == ELOOP) return fail(link_refusal(shown));
    return os_fail(err);
  }
  struct stat st {};
  // The type and size come from the open descriptor, not the name, so they describe the very file
  // that is read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", shown));
  if (static_cast<std::uint64_t>(st.st_size) > cap) return fail(fmt::format("{} is larger than {} bytes", shown, cap));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t k = ::read(fd.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return os_fail(errno);
    if (k == 0) break;
    // The file may grow while it is read: the cap holds whatever its size said.
    if (out.size() + static_cast<std::size_t>(k) > cap)
      return fail(fmt::format("{} is larger than {} bytes", shown, cap));
    out.append(buf, static_cast<std::size_t>(k));
  }
  return std::optional<std::string>(std::move(out));
}

Status write_own_file(int dir, const std::string& name, std::string_view bytes) {
  // A new file beside the target, renamed over it: the rename replaces whatever stands
  // at the name, a link included, and reaches nothing outside the folder.
  std::optional<mode_t> mode;
  // Only a regular file passes its permissions on to its replacement. For a new name, or over a
  // link, the file keeps the mode it was created with.
  if (struct stat st{}; ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 07777;
  // The temporary file sits in the same folder so that the rename stays within one file system.
  // With O_EXCL below, a name that is already taken fails instead of being overwritten.
  const std::string tmp = fmt::format("{}.{}-{}{}", name, ::getpid(), ids::random_hex(8), platform::kTempFileSuffix);
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return os_fail(errno);
  Status written = platform::write_fully(fd.get(), bytes);
  // The mode is set explicitly because the one given at creation is cut down by the umask.
  if (written && mode && ::fchmod(fd.get(), *mode) != 0) written = os_fail(errno);
  // Syncing before the rename keeps a crash from leaving the target name on a file whose bytes
  // never reached the disk.
  if (written && ::fsync(fd.get()) != 0) written = os_fail(errno);
  fd.reset();
  if (written && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) written = os_fail(errno);
  // Any failure after creation ends here: the temporary file is removed, and the old target still
  // stands because the rename is the last step.
  if (!written) ::unlinkat(dir, tmp.c_str(), 0);
  return written;
}

}  // namespace varnel::publish
