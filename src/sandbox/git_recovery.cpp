#include "sandbox/git_recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/files.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;

namespace {

// How long a lock that a live git holds is given to go before it is left in place.
constexpr auto kLiveGitWait = std::chrono::seconds(2);
constexpr auto kLiveGitPoll = std::chrono::milliseconds(50);

// The locks git takes beside its files (the lockfile's name is the file's and ".lock").
constexpr const char* kTopLocks[] = {"index.lock",  "HEAD.lock",        "ORIG_HEAD.lock",
                                     "config.lock", "packed-refs.lock", "shallow.lock"};

void recovery_note(std::string_view text) { log::err_line(fmt::format("[VR-Sandbox] {}", text)); }

fs::path making_mark(std::string_view workspace) {
  return fs::path(std::string(workspace)) / ".varnel" / "git-init.pending";
}

bool is_pid(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

bool has_open(int proc, const char* pid, const struct stat& lock) {
  const int fd_dir = ::openat(proc, (std::string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return false;
  DIR* d = ::fdopendir(fd_dir);
  if (!d) {
    ::close(fd_dir);
    return false;
  }
  bool found = false;
  struct stat st {};
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The descriptor's link leads to the open file itself, renamed or not.
    if (::fstatat(fd_dir, e->d_name, &st, 0) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool git_in(const std::string& pid, const fs::path& worktree) {
  std::string comm;
  std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
  if (!comm.starts_with("git")) return false;
  std::error_code ec;
  const fs::path cwd = fs::read_symlink("/proc/" + pid + "/cwd", ec);
  if (ec) return false;
  auto [w, c] = std::mismatch(worktree.begin(), worktree.end(), cwd.begin(), cwd.end());
  return w == worktree.end();
}

std::vector<fs::path> lock_files(const fs::path& git_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const char* name : kTopLocks)
    if (fs::is_regular_file(fs::symlink_status(git_dir / name, ec))) out.push_back(git_dir / name);
  // The refs this program's git writes: branches and tags.
  for (const char* refs : {"refs/heads", "refs/tags"})
    for (fs::recursive_directory_iterator it(git_dir / refs, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().extension() == ".lock" && it->is_regular_file(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

bool mark_repository_making(std::string_view workspace) {
  const auto mark = making_mark(workspace);
  std::error_code ec;
  fs::create_directories(mark.parent_path(), ec);
  return platform::write_file_atomic(mark, "").has_value();
}

void clear_repository_making(std::string_view workspace) {
  std::error_code ec;
  fs::remove(making_mark(workspace), ec);
}

bool repository_making_marked(std::string_view workspace) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(making_mark(workspace), ec));
}

bool git_lock_held(const fs::path& lock, const fs::path& worktree) {
  struct stat lk {};
  if (::lstat(lock.c_str(), &lk) != 0) return false;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return true;  // nothing can be told: as if held
  DIR* d = ::fdopendir(::dup(proc));
  bool held = !d;
  while (d && !held) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    if (!is_pid(e->d_name)) continue;
    held = has_open(proc, e->d_name, lk) || git_in(e->d_name, worktree);
  }
  if (d) ::closedir(d);
  ::close(proc);
  return held;
}

std::size_t clear_stale_git_locks(std::string_view workspace) {
  const fs::path ws{std::string(workspace)};
  std::error_code ec;
  const fs::path git_dir = ws / ".git";
  if (!fs::is_directory(fs::symlink_status(git_dir, ec))) return 0;
  const auto locks = lock_files(git_dir);
  if (locks.empty()) return 0;
  fs::path worktree = fs::weakly_canonical(ws, ec);
  if (ec) worktree = ws;
  std::size_t removed = 0;
  for (const auto& lock : locks) {
    struct stat st {};
    // Another user's git is not ours to judge.
    if (::lstat(lock.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    const auto until = std::chrono::steady_clock::now() + kLiveGitWait;
    bool held = git_lock_held(lock, worktree);
    while (held && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kLiveGitPoll);
      held = git_lock_held(lock, worktree);
    }
    if (held || !fs::remove(lock, ec)) continue;
    ++removed;
    recovery_note(fmt::format("🧹 Removed {}, left by a git that is no longer running", lock.string()));
  }
  return removed;
}

}  // namespace varnel::sandbox
