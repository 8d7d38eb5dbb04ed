#include "support/disk_faults.hpp"

#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace {

std::atomic<bool> g_full{false};
std::atomic<bool> g_syncs_fail{false};
std::atomic<int> g_refused{0};
std::atomic<int> g_seen{0};  // syncs of the failing files since the faults began
std::atomic<int> g_from{1};  // the first of them that fails
std::mutex g_suffix_mu;
// Made on first use: preloaded, the library's constructor reads the environment before
// its globals with constructors of their own are made.
std::string& failing_suffix() {  // under g_suffix_mu
  static std::string suffix;
  return suffix;
}
// Preloaded: the file whose making starts the count, so a test counts the syncs of what it
// does from then on, not the program's start; empty: counted from the start.
std::string& counted_once() {  // under g_suffix_mu
  static std::string path;
  return path;
}
std::atomic<bool> g_counting{true};

bool counting() {
  if (g_counting.load()) return true;
  std::lock_guard lk(g_suffix_mu);
  if (::access(counted_once().c_str(), F_OK) != 0) return false;
  g_counting = true;
  return true;
}

sqlite3_syscall_ptr g_real_write = nullptr, g_real_pwrite = nullptr, g_real_pwrite64 = nullptr;

ssize_t full_write(int fd, const void* buf, size_t n) {
  if (g_full) return errno = ENOSPC, -1;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(g_real_write)(fd, buf, n);
}
ssize_t full_pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (g_full) return errno = ENOSPC, -1;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_real_pwrite)(fd, buf, n, at);
}
ssize_t full_pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  if (g_full) return errno = ENOSPC, -1;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(g_real_pwrite64)(fd, buf, n, at);
}

bool names_failing_file(int fd) {
  std::array<char, 4096> path{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size() - 1);
  if (n <= 0) return false;
  std::lock_guard lk(g_suffix_mu);
  return std::string_view(path.data(), static_cast<std::size_t>(n)).ends_with(failing_suffix());
}

// A sync of `fd` as the faults have it: -1 with EIO when refused.
int faulty_sync(int fd, long call) {
  if (g_syncs_fail && names_failing_file(fd) && counting() && g_seen.fetch_add(1) + 1 >= g_from.load()) {
    ++g_refused;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(call, fd));
}

// From the environment, for a program this file is preloaded into:
// VARNEL_TEST_FAILING_SYNCS="<suffix>:<n>" fails the syncs of the files whose name ends
// with <suffix> from the n-th on; with VARNEL_TEST_SYNCS_COUNTED_ONCE=<path>, the n-th
// once <path> exists.
__attribute__((constructor)) void failing_syncs_from_env() {
  const char* v = std::getenv("VARNEL_TEST_FAILING_SYNCS");
  if (!v || !*v) return;
  std::string_view setting(v);
  const auto colon = setting.rfind(':');
  {
    std::lock_guard lk(g_suffix_mu);
    failing_suffix() = std::string(setting.substr(0, colon));
  }
  g_from = colon == std::string_view::npos ? 1 : std::max(1, std::atoi(std::string(setting.substr(colon + 1)).c_str()));
  if (const char* once = std::getenv("VARNEL_TEST_SYNCS_COUNTED_ONCE"); once && *once) {
    std::lock_guard lk(g_suffix_mu);
    counted_once() = once;
    g_counting = false;
  }
  g_syncs_fail = true;
}

}  // namespace

// Replace the C library's for this program: the store's syncs and SQLite's call them.
extern "C" int fdatasync(int fd) { return faulty_sync(fd, SYS_fdatasync); }
extern "C" int fsync(int fd) { return faulty_sync(fd, SYS_fsync); }

namespace varnel::testing {

FullDisk::FullDisk() {
  sqlite3_initialize();
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  g_real_write = vfs->xGetSystemCall(vfs, "write");
  g_real_pwrite = vfs->xGetSystemCall(vfs, "pwrite");
  g_real_pwrite64 = vfs->xGetSystemCall(vfs, "pwrite64");
  if (g_real_write) vfs->xSetSystemCall(vfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(full_write));
  if (g_real_pwrite) vfs->xSetSystemCall(vfs, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(full_pwrite));
  if (g_real_pwrite64) vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(full_pwrite64));
  g_full = true;
}

FullDisk::~FullDisk() {
  g_full = false;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  vfs->xSetSystemCall(vfs, nullptr, nullptr);  // every call back to its own
}

FailingSyncs::FailingSyncs(std::string suffix, int from) {
  {
    std::lock_guard lk(g_suffix_mu);
    failing_suffix() = std::move(suffix);
  }
  g_refused = 0;
  g_seen = 0;
  g_from = std::max(1, from);
  g_syncs_fail = true;
}

FailingSyncs::~FailingSyncs() { g_syncs_fail = false; }

int FailingSyncs::refused() const { return g_refused.load(); }
int FailingSyncs::seen() const { return g_seen.load(); }

}  // namespace varnel::testing
