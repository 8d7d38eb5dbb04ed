#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace varnel::platform {

namespace {
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }
}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  static std::atomic<unsigned long> seq{0};
  // A new file gets the usual 0666 less the umask; an existing one keeps its mode.
  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  std::filesystem::path dir = target.parent_path();
  int fd = -1;
  std::filesystem::path tmp;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = (dir.empty() ? std::filesystem::path(".") : dir) /
          fmt::format(".{}.vr-tmp-{}-{}", target.filename().string(), ::getpid(), seq.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(os_error(errno));
  }
  if (fd < 0) return fail(os_error(EEXIST));
  auto abandon = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error(e));
  };
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    off += static_cast<std::size_t>(n);
  }
  if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(e));
  }
  return {};
}

}  // namespace varnel::platform
