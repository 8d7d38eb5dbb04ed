#include "sandbox/git_recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "sandbox/git_tag.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;

namespace {

// How long a lock that a live git holds is given to go before it is left in place.
constexpr auto kLiveGitWait = std::chrono::seconds(2);
constexpr auto kLiveGitPoll = std::chrono::milliseconds(50);

// The locks git takes beside its files (the lockfile's name is the file's and ".lock").
constexpr const char* kTopLocks[] = {"index.lock",  "HEAD.lock",        "ORIG_HEAD.lock",
                                     "config.lock", "packed-refs.lock", "shallow.lock"};
// Deeper than any ref name a repository of this program's holds: the walk stops there.
constexpr int kRefDepth = 32;

void recovery_note(std::string_view text) { log::err_line(fmt::format("[VR-Sandbox] {}", text)); }

// ---- the mark of a repository being made ---------------------------------------------

// What tells the `.git` folder this program made from one put in its place: a folder's
// device and inode, and its birth time where the file system keeps one (an inode number
// is given again once its folder is gone).
struct FolderIdentity {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t inode = 0;
  std::optional<std::pair<std::int64_t, std::uint32_t>> born;
};

std::optional<FolderIdentity> folder_identity(const fs::path& dir) {
  struct statx sx {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  if (!S_ISDIR(sx.stx_mode)) return std::nullopt;
  FolderIdentity id{sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino, std::nullopt};
  if (sx.stx_mask & STATX_BTIME) id.born = std::pair{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return id;
}

bool empty_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::symlink_status(dir, ec).type() == fs::file_type::directory && fs::is_empty(dir, ec) && !ec;
}

// The workspace as the record names it: its real path, links resolved.
std::optional<fs::path> real_workspace(std::string_view workspace) {
  std::error_code ec;
  auto real = fs::canonical(fs::path(std::string(workspace)), ec);
  if (ec) return std::nullopt;
  return real;
}

// One record per workspace, named by its real path's hash, in the data folder: no file a
// workspace holds is read for it.
fs::path making_record(const fs::path& real) {
  return platform::data_dir() / "git-making" / (hash::sha256_hex(real.string()).substr(0, 32) + ".json");
}

// The path as the record shows it: a name that is no UTF-8 is shown with its bytes
// replaced (the record's file name is the hash of the bytes themselves).
json shown_path(const fs::path& real) {
  return parse_json(json(real.string()).dump(-1, ' ', false, json::error_handler_t::replace), false);
}

struct MakingRecord {
  std::optional<FolderIdentity> git_dir;  // none: marked before its folder was made
};

bool write_record(const fs::path& real, const std::optional<FolderIdentity>& id) {
  json doc{{"workspace", shown_path(real)}};
  if (id) {
    doc["git_dir"] = {{"device_major", id->major}, {"device_minor", id->minor}, {"inode", id->inode}};
    if (id->born) doc["git_dir"]["born"] = {id->born->first, id->born->second};
  }
  const auto rec = making_record(real);
  std::error_code ec;
  fs::create_directories(rec.parent_path(), ec);
  return platform::write_file_atomic(rec, doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n").has_value();
}

std::optional<MakingRecord> read_record(const fs::path& real) {
  const auto text = platform::read_file_bytes(making_record(real));
  if (!text) return std::nullopt;
  const json doc = parse_json(*text, false);
  if (!doc.is_object() || !doc.contains("workspace") || doc["workspace"] != shown_path(real)) return std::nullopt;
  MakingRecord out;
  if (!doc.contains("git_dir")) return out;
  const json& g = doc["git_dir"];
  auto whole = [&](const char* key) { return g.is_object() && g.contains(key) && g[key].is_number_unsigned(); };
  if (!whole("device_major") || !whole("device_minor") || !whole("inode")) return std::nullopt;
  FolderIdentity id{g["device_major"].get<std::uint64_t>(), g["device_minor"].get<std::uint64_t>(),
                    g["inode"].get<std::uint64_t>(), std::nullopt};
  if (g.contains("born")) {
    const json& b = g["born"];
    if (!b.is_array() || b.size() != 2 || !b[0].is_number_integer() || !b[1].is_number_unsigned()) return std::nullopt;
    id.born = std::pair{b[0].get<std::int64_t>(), b[1].get<std::uint32_t>()};
  }
  out.git_dir = id;
  return out;
}

bool same_folder(const FolderIdentity& recorded, const FolderIdentity& found) {
  if (recorded.major != found.major || recorded.minor != found.minor || recorded.inode != found.inode) return false;
  return !recorded.born || recorded.born == found.born;
}

// Whether the record stands for what the workspace holds now.
bool record_holds(const fs::path& real, const MakingRecord& rec) {
  const auto git_dir = real / ".git";
  if (!rec.git_dir) {
    std::error_code ec;
    return fs::symlink_status(git_dir, ec).type() == fs::file_type::not_found || empty_folder(git_dir);
  }
  const auto found = folder_identity(git_dir);
  return found && same_folder(*rec.git_dir, *found);
}

// ---- live holders of a lock -----------------------------------------------------------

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

// A folder opened where it is, never through a link: the walk below `.git` holds each
// folder it reads and removes from by its descriptor.
struct Folder {
  explicit Folder(int fd) : fd(fd) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};
using FolderRef = std::shared_ptr<Folder>;

FolderRef open_folder(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<Folder>(fd);
}

struct LockFile {
  FolderRef folder;
  std::string name;
  fs::path shown;  // for the log line
  struct stat st {};
};

bool is_lock_object_id(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What git writes into a ref's lock: nothing yet, an object id or a symbolic ref, one line.
bool holds_ref_text(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) return false;
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (text.empty()) return true;
  if (!text.ends_with('\n')) return false;
  text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos) return false;
  if (text.starts_with("ref: ")) return git_accepts_ref_name(text.substr(5));
  return is_lock_object_id(text);
}

// The locks of the refs below `folder` (`ref` its name, as "refs/tags"), walked without
// entering a link.
void ref_locks(const FolderRef& folder, const std::string& ref, const fs::path& shown, int depth,
               std::vector<LockFile>& out) {
  if (depth > kRefDepth) return;
  const int fd = ::dup(folder->fd);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto sub = open_folder(folder->fd, name.c_str()))
        ref_locks(sub, fmt::format("{}/{}", ref, name), shown / name, depth + 1, out);
      continue;
    }
    // A lock is named for the ref it writes, and git writes only refs of names it takes.
    if (!S_ISREG(st.st_mode) || !name.ends_with(".lock")) continue;
    const std::string locked = ref + "/" + name.substr(0, name.size() - 5);
    if (!git_accepts_ref_name(locked) || !holds_ref_text(folder->fd, name.c_str())) continue;
    out.push_back({folder, name, shown / name, st});
  }
}

std::vector<LockFile> lock_files(const fs::path& ws, const fs::path& git_dir) {
  std::vector<LockFile> out;
  const int ws_fd = ::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ws_fd < 0) return out;
  auto git = open_folder(ws_fd, ".git");
  ::close(ws_fd);
  if (!git) return out;
  for (const char* name : kTopLocks) {
    struct stat st {};
    if (::fstatat(git->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      out.push_back({git, name, git_dir / name, st});
  }
  // The refs this program's git writes: branches and tags.
  auto refs = open_folder(git->fd, "refs");
  if (!refs) return out;
  for (const char* kind : {"heads", "tags"})
    if (auto folder = open_folder(refs->fd, kind))
      ref_locks(folder, std::string("refs/") + kind, git_dir / "refs" / kind, 0, out);
  return out;
}

bool held_by_live(const struct stat& lk, const fs::path& worktree) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return true;  // nothing can be told: as if held
  const int fd = ::dup(proc);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d && fd >= 0) ::close(fd);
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

}  // namespace

bool mark_repository_making(std::string_view workspace) {
  const auto real = real_workspace(workspace);
  if (!real) return false;
  if (auto rec = read_record(*real); rec && rec->git_dir && record_holds(*real, *rec)) return true;
  const auto git_dir = *real / ".git";
  // The record goes before the folder, so that a kill between them leaves an empty folder
  // the next start knows for its own.
  if (!write_record(*real, std::nullopt)) return false;
  bool made = ::mkdir(git_dir.c_str(), 0777) == 0;
  if (!made && !(errno == EEXIST && empty_folder(git_dir))) {
    clear_repository_making(workspace);
    return false;
  }
  const auto id = folder_identity(git_dir);
  if (id && write_record(*real, id)) return true;
  clear_repository_making(workspace);
  if (made) ::rmdir(git_dir.c_str());
  return false;
}

void clear_repository_making(std::string_view workspace) {
  const auto real = real_workspace(workspace);
  if (!real) return;
  std::error_code ec;
  fs::remove(making_record(*real), ec);
}

bool repository_making_marked(std::string_view workspace) {
  const auto real = real_workspace(workspace);
  if (!real) return false;
  const auto rec = read_record(*real);
  return rec && record_holds(*real, *rec);
}

bool git_lock_held(const fs::path& lock, const fs::path& worktree) {
  struct stat lk {};
  if (::lstat(lock.c_str(), &lk) != 0) return false;
  return held_by_live(lk, worktree);
}

std::size_t clear_stale_git_locks(std::string_view workspace) {
  const fs::path ws{std::string(workspace)};
  std::error_code ec;
  const fs::path git_dir = ws / ".git";
  const auto locks = lock_files(ws, git_dir);
  if (locks.empty()) return 0;
  fs::path worktree = fs::weakly_canonical(ws, ec);
  if (ec) worktree = ws;
  std::size_t removed = 0;
  for (const auto& lock : locks) {
    // Another user's git is not ours to judge.
    if (lock.st.st_uid != ::geteuid()) continue;
    const auto until = std::chrono::steady_clock::now() + kLiveGitWait;
    bool held = held_by_live(lock.st, worktree);
    while (held && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kLiveGitPoll);
      held = held_by_live(lock.st, worktree);
    }
    if (held) continue;
    // Still the file that was judged, in the folder that was opened: unlinkat removes the
    // name itself, never what a link there would name.
    struct stat now {};
    if (::fstatat(lock.folder->fd, lock.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != lock.st.st_dev || now.st_ino != lock.st.st_ino)
      continue;
    if (::unlinkat(lock.folder->fd, lock.name.c_str(), 0) != 0) continue;
    ++removed;
    recovery_note(fmt::format("🧹 Removed {}, left by a git that is no longer running", lock.shown.string()));
  }
  return removed;
}

}  // namespace varnel::sandbox
