/*
 * Replaces files by writing a temporary sibling and renaming it over the target, so a reader finds
 * either the old bytes or the new. The atomic writers differ in the mode and durability they pass
 * through write_atomic to replace_file. is_stale_temp_file parses the name that default_temp_name
 * builds and then asks writer_gone about the process, so the two name functions must change
 * together. write_file_no_follow stands apart: it rewrites the file in place, where a reader can
 * meet it half written.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/ids.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"

namespace varnel::platform {
namespace fs = std::filesystem;
namespace {

std::string os_text(const std::string& what, const fs::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

// Makes the rename itself durable; a folder that cannot be opened or synced (some
// file systems refuse) does not undo a write that already happened.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The random part keeps two writers of one process, aiming at the same target, from choosing the
// same name.
std::string default_temp_name(const fs::path& target) {
  return target.filename().string() + "." + std::to_string(::getpid()) + "-" + ids::random_hex(8) +
         std::string(kTempFileSuffix);
}

Status write_atomic(const fs::path& path, std::string_view bytes, std::optional<fs::perms> forced,
                    bool durable = true) {
  auto done = replace_file(path, bytes, {.mode = forced, .durable = durable, .through_link = true});
  if (!done) return fail(done.error().text());
  return {};
}

}  // namespace

// kWhat is indexed by the value of Step, so its words must stay in the order of the enumerators.
std::string ReplaceFault::text() const {
  static constexpr std::string_view kWhat[] = {"cannot resolve", "cannot write", "cannot replace"};
  return os_text(std::string(kWhat[static_cast<int>(step)]), file, err);
}

std::expected<void, ReplaceFault> replace_file(const fs::path& path, std::string_view bytes, const ReplaceWay& way) {
  fs::path target = path;
  std::error_code ec;
  if (way.through_link && fs::is_symlink(fs::symlink_status(path, ec))) {
    // Resolving first puts the temporary file beside the real file, and the rename then replaces
    // that file and leaves the link standing.
    target = fs::weakly_canonical(path, ec);
    if (ec) return std::unexpected(ReplaceFault{ReplaceFault::Step::Resolve, path, ec.value()});
  }
  std::optional<mode_t> mode;
  if (way.mode) mode = static_cast<mode_t>(*way.mode);
  // The mode is chosen in order: the forced one, the existing target's, new_mode, and else what
  // the umask leaves of 0666.
  if (struct stat st{}; !mode && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (!mode && way.new_mode) mode = static_cast<mode_t>(*way.new_mode);

  // The same folder keeps both names on one file system, which rename needs to swap them in one
  // step.
  const fs::path tmp = target.parent_path() / (way.temp_name ? way.temp_name(target) : default_temp_name(target));
  auto fault = [&](ReplaceFault::Step step, const fs::path& file, int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFault{step, file, err});
  };
  // The file starts with no more group or other access than it will end with, plus owner read and
  // write: 0440 opens as 0640. O_EXCL refuses a name already taken.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? (*mode & 0777) | 0600 : 0666);
  // This returns without fault(), whose unlink could remove a file that another writer made under
  // this name.
  if (fd < 0) return std::unexpected(ReplaceFault{ReplaceFault::Step::Write, tmp, errno});
  int err = write_all(fd, bytes);
  // fchmod after creation, so the umask does not cut the mode an existing file had.
  if (!err && mode && ::fchmod(fd, *mode) != 0) err = errno;
  if (!err && way.durable && ::fsync(fd) != 0) err = errno;
  // close can report a write error that came late, so it counts as a failure, but it does not
  // replace an earlier one.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) return fault(ReplaceFault::Step::Write, tmp, err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fault(ReplaceFault::Step::Replace, target, errno);
  if (way.durable) sync_dir(target.parent_path());
  return {};
}

bool is_stale_temp_file(const fs::path& path) {
  const auto name = path.filename().string();
  if (!name.ends_with(kTempFileSuffix)) return false;
  // "<target>.<pid>-<hex>.varnel-tmp": the pid sits between the last '.' before the suffix and '-'.
  const auto stem = name.substr(0, name.size() - kTempFileSuffix.size());
  // For "a.txt.123-ab.varnel-tmp" the stem is "a.txt.123-ab": the dot is at 5, the dash at 9, and
  // the digits between give 123. At least one digit is required.
  const auto dot = stem.rfind('.');
  const auto dash = stem.rfind('-');
  if (dot == std::string::npos || dash == std::string::npos || dash < dot + 2) return false;
  long long pid = 0;
  for (auto i = dot + 1; i < dash; ++i) {
    if (stem[i] < '0' || stem[i] > '9' || pid > 1'000'000'000) return false;
    pid = pid * 10 + (stem[i] - '0');
  }
  return writer_gone(pid, path);
}

bool writer_gone(long long pid, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
  if (age > std::chrono::hours(1)) return true;
  // This process may still be writing the file, and kill() would take zero or a negative number as
  // a process group.
  if (pid == ::getpid() || pid <= 0) return false;
  // Signal 0 only probes. A process of another user answers EPERM, which means it exists, so only
  // ESRCH counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  return write_atomic(path, bytes, std::nullopt);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  return write_atomic(path, bytes, mode);
}

Status write_transient_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  return write_atomic(path, bytes, mode, false);
}

std::optional<std::string> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets the fail bit of `ss`, since nothing was inserted; `ss` is therefore not
  // tested, and the result is an empty string.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

Status write_cache_file(const fs::path& path, std::string_view bytes) {
  return write_atomic(path, bytes, std::nullopt, false);
}

Status write_file_no_follow(const fs::path& path, std::string_view bytes) {
  // Non-blocking, so a FIFO without a reader fails here instead of hanging the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  struct stat st {};
  // A FIFO without a reader (or a socket) refuses the open itself: it is no regular file either.
  if (fd < 0 && errno == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(path.string() + " is not a regular file");
  if (fd < 0) return os_fail(errno);
  Status done;
  // The type is checked on the open descriptor before ftruncate, which is why the open does not
  // ask for O_TRUNC.
  if (::fstat(fd, &st) != 0)
    done = os_fail(errno);
  else if (!S_ISREG(st.st_mode))
    done = fail(path.string() + " is not a regular file");
  else if (::ftruncate(fd, 0) != 0)
    done = os_fail(errno);
  else if (int err = write_all(fd, bytes))
    done = os_fail(err);
  if (::close(fd) != 0 && done) done = os_fail(errno);
  return done;
}

}  // namespace varnel::platform
