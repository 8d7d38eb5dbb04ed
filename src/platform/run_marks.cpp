#include "platform/run_marks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMarkKeyChars = 32;
constexpr std::size_t kMarkTagBytes = 8;
constexpr std::string_view kMarkSuffix = ".lock";

// What a mark's file name begins with: a name from outside never becomes a path.
std::string mark_key(std::string_view name) { return hash::sha256_hex(name).substr(0, kMarkKeyChars); }

bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// "<key>.<tag>.lock", as hold_run_mark names a mark; the key when it is one.
std::optional<std::string_view> key_of_mark_file(std::string_view file) {
  const std::size_t tag = 2 * kMarkTagBytes;
  if (file.size() != kMarkKeyChars + 1 + tag + kMarkSuffix.size() || !file.ends_with(kMarkSuffix) ||
      file[kMarkKeyChars] != '.')
    return std::nullopt;
  const auto key = file.substr(0, kMarkKeyChars);
  if (!is_hex(key) || !is_hex(file.substr(kMarkKeyChars + 1, tag))) return std::nullopt;
  return key;
}

// The open file is still the one `file` names in the folder.
bool still_names(int dir, const std::string& file, int fd) {
  struct stat open_one {
  }, named{};
  return ::fstat(fd, &open_one) == 0 && ::fstatat(dir, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

int try_flock(int fd, int how) {
  int r;
  do r = ::flock(fd, how | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r;
}

UniqueFd open_folder(const fs::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

RunMark::RunMark(RunMark&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

RunMark& RunMark::operator=(RunMark&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void RunMark::release() {
  if (fd_ < 0) return;
  // Removed while still held, so no test takes the file for a gone holder's in between.
  (void)::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
}

Result<RunMark> hold_run_mark(const fs::path& folder, std::string_view name) {
  ensure_private_dir(folder);
  UniqueFd dir = open_folder(folder);
  if (!dir) return fail(folder.string() + ": " + os_error(errno));
  const std::string key = mark_key(name);
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::string file = key + "." + ids::random_hex(kMarkTagBytes) + std::string(kMarkSuffix);
    UniqueFd fd(::openat(dir.get(), file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) continue;
    if (!fd) return fail((folder / file).string() + ": " + os_error(errno));
    // A test that came between the file and its lock took it for a gone holder's.
    if (try_flock(fd.get(), LOCK_EX) == 0 && still_names(dir.get(), file, fd.get()))
      return RunMark(folder / file, fd.release());
    (void)::unlinkat(dir.get(), file.c_str(), 0);
  }
  return fail(folder.string() + ": " + os_error(EEXIST));
}

std::set<std::string> held_run_marks(const fs::path& folder, const std::vector<std::string>& names) {
  std::set<std::string> held;
  std::map<std::string, std::vector<std::string>, std::less<>> by_key;
  for (const auto& n : names) by_key[mark_key(n)].push_back(n);
  UniqueFd dir = open_folder(folder);
  if (!dir) return held;  // no folder, no marks
  const int listed = ::dup(dir.get());
  if (listed < 0) return held;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listed), &::closedir);
  if (!d) {
    ::close(listed);
    return held;
  }
  while (const dirent* ent = ::readdir(d.get())) {
    const std::string file = ent->d_name;
    const auto key = key_of_mark_file(file);
    if (!key) continue;
    UniqueFd f(::openat(dir.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Shared: two tests at once do not take each other for a holder.
    if (try_flock(f.get(), LOCK_SH) != 0) {
      if (errno != EWOULDBLOCK) continue;
      if (auto it = by_key.find(*key); it != by_key.end()) held.insert(it->second.begin(), it->second.end());
      continue;
    }
    if (still_names(dir.get(), file, f.get())) (void)::unlinkat(dir.get(), file.c_str(), 0);
  }
  return held;
}

}  // namespace varnel::platform
