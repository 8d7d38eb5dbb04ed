#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ids.hpp"

namespace varnel::platform {
namespace fs = std::filesystem;
namespace {

std::string os_text(const std::string& what, const fs::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself durable; a folder that cannot be opened or synced (some
// file systems refuse) does not undo a write that already happened.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Status write_atomic(const fs::path& path, std::string_view bytes, std::optional<mode_t> forced, bool durable = true) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::weakly_canonical(path, ec);
    if (ec) return fail("cannot resolve " + path.string() + ": " + ec.message());
  }
  std::optional<mode_t> mode = forced;
  if (struct stat st{}; !mode && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  fs::path tmp = target;
  tmp += "." + ids::random_hex(8) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? (*mode & 0777) | 0600 : 0666);
  if (fd < 0) return fail(os_text("cannot write", tmp, errno));
  auto written = write_all(fd, bytes);
  // fchmod after creation, so the umask does not cut the mode an existing file had.
  if (written && mode && ::fchmod(fd, *mode) != 0) written = fail(std::strerror(errno));
  if (written && durable && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + tmp.string() + ": " + written.error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_text("cannot replace", target, err));
  }
  if (durable) sync_dir(target.parent_path());
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes) { return write_atomic(path, bytes, std::nullopt); }

Status write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  return write_atomic(path, bytes, static_cast<mode_t>(mode));
}

Status write_transient_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  return write_atomic(path, bytes, static_cast<mode_t>(mode), false);
}

}  // namespace varnel::platform
