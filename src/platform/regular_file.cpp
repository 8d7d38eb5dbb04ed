/*
 * Opens and reads files by path, with the read and write loops that this needs. open_regular_file
 * hands back a descriptor for read_fully or read_whole to advance, while read_regular_bytes opens,
 * checks and reads in one call under a cap. Both judge the opened descriptor with fstat, so the
 * verdict holds for the very file that is read even if the path is replaced meanwhile. The loops
 * retry EINTR and go on after short transfers.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.hpp"

namespace varnel::platform {

Result<RegularFile> open_regular_file(const std::filesystem::path& path) {
  RegularFile f;
  f.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.fd) return os_fail(errno);
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_fail(ENOENT);
  // Only the O_NONBLOCK bit is cleared; the other status flags are written back as F_GETFL gave
  // them.
  if (int fl = ::fcntl(f.fd.get(), F_GETFL); fl < 0 || ::fcntl(f.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return os_fail(errno);
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

Result<std::size_t> read_fully(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail(errno);
    // A count below `size` therefore means the file ended, which read_whole takes as its sign to
    // stop.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of 4 out of 10 bytes leaves 6 for the next turn. After a failure, part of the data
    // may already be written.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status write_fully(int fd, std::string_view bytes) {
  if (int err = write_all(fd, bytes)) return os_fail(err);
  return {};
}

Result<std::string> read_whole(RegularFile& file) {
  std::string out;
  out.reserve(static_cast<std::size_t>(file.size) + 1);
  std::size_t got = 0;
  for (;;) {
    // Each pass offers at least 65536 free bytes. The extra byte reserved above lets an unchanged
    // file finish in one pass: with a size of 100000 the buffer holds at least 100001, so the read
    // comes up short.
    out.resize(std::max<std::size_t>(out.capacity(), got + 65536));
    VR_TRY(n, read_fully(file.fd.get(), out.data() + got, out.size() - got));
    got += n;
    if (got < out.size()) break;
  }
  out.resize(got);
  return out;
}

std::expected<std::optional<std::string>, int> read_regular_bytes(const std::filesystem::path& path, std::size_t cap) {
  using Read = std::expected<std::optional<std::string>, int>;
  auto failed = [](int err) -> Read {
    // These mean that nothing readable stands at the path, which is an empty result; others, such
    // as EACCES, stay errors.
    if (err == ENOENT || err == ENOTDIR || err == ENXIO || err == ELOOP) return std::optional<std::string>{};
    return std::unexpected(err);
  };
  // Judged before the open too, so a device is not even opened where nothing swaps it in.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
  // A socket refuses the open (ENXIO).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failed(errno);
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // Asked again because the path may have been swapped between stat and open.
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::unexpected(EFBIG);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A file that grew since fstat is read on to the cap, and one byte past it to know.
  for (;;) {
    // A full buffer must grow, since a read of zero bytes would look like the end. With a cap and
    // size of 10, it grows to 11: a read of 0 ends well, an eleventh byte gives EFBIG. `cap - got`
    // cannot wrap, as a larger `got` has already returned.
    if (got == out.size()) out.resize(got + std::min<std::size_t>(cap - got, 16383) + 1);
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > cap) return std::unexpected(EFBIG);
  }
  out.resize(got);
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t cap) {
  auto read = read_regular_bytes(path, cap);
  if (!read) return os_fail(read.error());
  return std::move(*read);
}

}  // namespace varnel::platform
