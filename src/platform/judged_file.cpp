#include "platform/judged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/path_policy.hpp"

namespace varnel::platform {

std::string JudgedFile::proc_name() const { return "/proc/self/fd/" + std::to_string(fd.get()); }

std::expected<JudgedFile, OpenFault> open_judged_file(const std::filesystem::path& path) {
  JudgedFile f;
  f.fd.reset(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!f.fd) {
    const int e = errno;
    // A name that leads nowhere readable as a path: nothing stands there.
    if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG)
      return std::unexpected(OpenFault{OpenRefusal::Missing, e});
    // A socket cannot be opened at all; it is no file either.
    if (e == ENXIO) return std::unexpected(OpenFault{OpenRefusal::NotFile, e});
    return std::unexpected(OpenFault{OpenRefusal::Failed, e});
  }
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) return std::unexpected(OpenFault{OpenRefusal::Failed, errno});
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenFault{OpenRefusal::Folder, EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFault{OpenRefusal::NotFile, ENOENT});
  if (is_app_private_descriptor(f.fd.get())) return std::unexpected(OpenFault{OpenRefusal::Private, EACCES});
  // No name leads to a file without links: it was reached through some process's
  // descriptor in /proc, or replaced the moment it was opened.
  if (st.st_nlink == 0) return std::unexpected(OpenFault{OpenRefusal::Missing, ENOENT});
  if (int fl = ::fcntl(f.fd.get(), F_GETFL); fl < 0 || ::fcntl(f.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return std::unexpected(OpenFault{OpenRefusal::Failed, errno});
  f.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  return f;
}

Result<CappedBytes> read_capped(const JudgedFile& file, std::uint64_t cap) {
  CappedBytes out;
  // From the start, whatever the descriptor's offset.
  const std::uint64_t want = cap + 1;
  out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.identity.size, cap) + 1));
  std::uint64_t got = 0;
  for (;;) {
    if (got == out.bytes.size()) {
      if (got >= want) break;
      out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, got + 65536)));
    }
    const ssize_t n = ::pread(file.fd.get(), out.bytes.data() + got, out.bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail(errno);
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  out.over = got > cap;
  out.bytes.resize(static_cast<std::size_t>(std::min(got, cap)));
  return out;
}

}  // namespace varnel::platform
