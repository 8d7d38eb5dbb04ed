#include "sandbox/sandbox_hold.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "platform/workspace_files.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;

SandboxHold::SandboxHold(SandboxHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SandboxHold& SandboxHold::operator=(SandboxHold&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

SandboxHold::~SandboxHold() {
  if (fd_ >= 0) ::close(fd_);  // closing the description drops the lock
}

namespace {

// Taking the hold and writing the holder's task are one step to everyone who asks: both
// happen under an exclusive lock on the `.varnel` folder, which a refused asker takes
// before it reads the holder, so it never reads the file between them (empty, or the
// last holder's task). Without the folder lock (a file system that has none) the hold
// works as before.
class NamingLock {
 public:
  explicit NamingLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~NamingLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  NamingLock(const NamingLock&) = delete;
  NamingLock& operator=(const NamingLock&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<SandboxHold> hold_sandbox(std::string_view workspace, std::string_view task_id) {
  const auto dir = fs::path(std::string(workspace)) / ".varnel";
  const auto path = dir / "sandbox.lock";
  if (auto made = platform::make_workspace_dirs(std::string(workspace), ".varnel"); !made)
    return fail(fmt::format("Cannot lock the workspace's sandbox ({}): {}", path.string(), made.error()));
  NamingLock naming(dir);
  auto opened = platform::open_workspace_file(std::string(workspace), ".varnel/sandbox.lock", O_RDWR | O_CREAT, 0600);
  if (!opened) return fail(fmt::format("Cannot lock the workspace's sandbox ({}): {}", path.string(), opened.error()));
  int fd = opened->release();
  // flock locks belong to the open description, so two runs in one process exclude each other too.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::string holder;
    char buf[256];
    if (auto n = ::pread(fd, buf, sizeof buf, 0); n > 0) holder.assign(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (err != EWOULDBLOCK)
      return fail(fmt::format("Cannot lock the workspace's sandbox ({}): {}", path.string(), std::strerror(err)));
    return fail(fmt::format(
        "Another mission (task {}) is already working in this workspace. Wait for it to finish or stop it, then "
        "start this mission again.",
        holder.empty() ? "unknown" : holder));
  }
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, task_id.data(), task_id.size(), 0);
  return SandboxHold(fd);
}

}  // namespace varnel::sandbox
