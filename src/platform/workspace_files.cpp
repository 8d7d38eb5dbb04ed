#include "platform/workspace_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_policy.hpp"
#include "platform/regular_file.hpp"

namespace varnel::platform {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> g_by_steps{false};

struct Name {
  std::vector<std::string> dirs;
  std::string leaf;
  std::string dirs_text;  // the folders joined with '/', empty for a file at the root
};

// Only plain steps: no absolute name, no "." or "..", no empty step.
Result<Name> split_name(std::string_view name) {
  Name out;
  std::vector<std::string> steps;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto step = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (step.empty() || step == "." || step == ".." || step.find('\0') != std::string_view::npos)
      return fail("not a name beneath the workspace: " + std::string(name));
    steps.emplace_back(step);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  out.leaf = std::move(steps.back());
  steps.pop_back();
  for (const auto& s : steps) out.dirs_text += (out.dirs_text.empty() ? "" : "/") + s;
  out.dirs = std::move(steps);
  return out;
}

std::string shown(const fs::path& workspace, std::string_view rel) { return (workspace / std::string(rel)).string(); }

constexpr int kMaxLinks = 40;

// .varnel and all below it, and the HEADLESS_* files: no link is followed on the way to them.
bool apps_own(const Name& name) {
  const std::string& first = name.dirs.empty() ? name.leaf : name.dirs.front();
  return first == ".varnel" || (name.dirs.empty() && name.leaf.starts_with("HEADLESS_"));
}

std::string joined(const Name& name) { return name.dirs_text.empty() ? name.leaf : name.dirs_text + "/" + name.leaf; }

// A file of the app's own stores or secrets, under whatever name it was reached.
bool is_private(const struct stat& st) { return app_private_file_ids().contains({st.st_dev, st.st_ino}); }

// -1 with errno ENOSYS where the system (or its filter) does not offer openat2.
int open_beneath(int dirfd, const std::string& rel, int flags) {
  if (g_by_steps.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  // Some container filters answer EPERM for a call they do not know.
  if (fd < 0 && errno == EPERM) errno = ENOSYS;
  return static_cast<int>(fd);
}

// The same, following the links on the way as long as they stay beneath `dirfd`: the
// kernel refuses an absolute link and a ".." that would leave (EXDEV).
int open_following(int dirfd, const std::string& rel, int flags) {
  if (g_by_steps.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  // EAGAIN: a rename elsewhere kept the kernel from making sure a ".." stays beneath.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0 && errno == EPERM) errno = ENOSYS;
  return static_cast<int>(fd);
}

struct DirFault {
  bool refused = false;  // a link or something else than a folder stands on the way
  std::string text;
};

// The folder of `name`, opened one step at a time, none followed; made where missing when
// `make`. A fault names the step it stopped at.
std::expected<UniqueFd, DirFault> walk(const fs::path& workspace, int rootfd, const Name& name, bool make,
                                       AtLink at_link) {
  UniqueFd cur(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(DirFault{false, os_error(errno)});
  std::string rel;
  for (const auto& step : name.dirs) {
    rel += (rel.empty() ? "" : "/") + step;
    int fd = ::openat(cur.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(cur.get(), step.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(DirFault{false, shown(workspace, rel) + ": " + os_error(errno)});
      fd = ::openat(cur.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(cur.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // unlinkat without AT_REMOVEDIR never takes a folder: only the link goes.
        if (S_ISLNK(st.st_mode) && make && at_link == AtLink::Replace && ::unlinkat(cur.get(), step.c_str(), 0) == 0) {
          log::info("[VR-Workspace] 🔗 Replaced the link at {} with the app's own folder", shown(workspace, rel));
          if (::mkdirat(cur.get(), step.c_str(), 0777) == 0 || errno == EEXIST)
            fd = ::openat(cur.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (fd >= 0) {
            cur = UniqueFd(fd);
            continue;
          }
          return std::unexpected(DirFault{false, shown(workspace, rel) + ": " + os_error(errno)});
        }
        if (S_ISLNK(st.st_mode)) return std::unexpected(DirFault{true, shown(workspace, rel) + " is a link"});
        if (!S_ISDIR(st.st_mode)) return std::unexpected(DirFault{true, shown(workspace, rel) + " is not a folder"});
      }
      return std::unexpected(DirFault{false, shown(workspace, rel) + ": " + os_error(err)});
    }
    cur = UniqueFd(fd);
  }
  return cur;
}

// A workspace that is not there is the caller's to make: a write answers the system's error.
std::expected<UniqueFd, DirFault> open_root(const fs::path& workspace) {
  // No workspace is no folder: never the current one, nor the root of the system.
  if (workspace.empty()) return std::unexpected(DirFault{false, "no workspace"});
  int fd = ::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DirFault{false, workspace.string() + ": " + os_error(errno)});
  return UniqueFd(fd);
}

// The folder that holds the name's file.
std::expected<UniqueFd, DirFault> open_parent(const fs::path& workspace, const Name& name, bool make,
                                              AtLink at_link = AtLink::Skip) {
  auto root = open_root(workspace);
  if (!root || name.dirs.empty()) return root;
  int fd = open_beneath(root->get(), name.dirs_text, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) return UniqueFd(fd);
  // The steps say where it stopped (and make what is missing).
  return walk(workspace, root->get(), name, make, at_link);
}

// The folder for a write, or the refusal, logged once here when a link or a file stands on the way.
Result<UniqueFd> parent_for_write(const fs::path& workspace, std::string_view name, const Name& parts, AtLink at_link) {
  auto dir = open_parent(workspace, parts, true, at_link);
  if (dir) return std::move(*dir);
  if (dir.error().refused)
    log::info("[VR-Workspace] ⚠️ Skipped {}: {}; nothing is written through it", shown(workspace, name),
              dir.error().text);
  return fail(dir.error().refused ? dir.error().text + "; nothing is written through it" : dir.error().text);
}

// Where a name leads once its links are followed: the folder that holds the file and the
// file's name in it (which may not be there yet); for a folder's name, the folder itself.
struct Reached {
  UniqueFd dir;
  std::string leaf;
};

std::string read_link(int dir, const std::string& name, int& err) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  err = n < 0 ? errno : n == static_cast<ssize_t>(sizeof buf) ? ENAMETOOLONG : 0;
  return err ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The name resolved one step at a time, as the kernel does beneath the root: a relative
// link's steps take the place of its own, ".." goes back to the folder the steps came
// through, and a link that is absolute or whose ".." would leave the root is refused,
// naming the step of the name that is the link. A folder the name itself asks for is made
// where missing when `make`; one only a link's target names is not. With `whole` every
// step is a folder and the last one is the result.
std::expected<Reached, DirFault> follow_steps(const fs::path& workspace, int rootfd, const Name& name, bool whole,
                                              bool make) {
  struct Step {
    std::string text;
    int of_name;  // its index among the name's own steps; -1 for one of a link's
  };
  std::vector<std::string> own = name.dirs, prefix;
  own.push_back(name.leaf);
  std::deque<Step> todo;
  for (std::size_t i = 0; i < own.size(); ++i) {
    prefix.push_back((i ? prefix.back() + "/" : std::string()) + own[i]);
    todo.push_back({own[i], static_cast<int>(i)});
  }
  auto fault = [&](bool refused, std::string text) { return std::unexpected(DirFault{refused, std::move(text)}); };
  std::vector<UniqueFd> path;  // the folders the steps came through, the root first
  path.emplace_back(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (!path.back()) return fault(false, os_error(errno));
  std::string link_at;  // the name's step whose link is being followed
  auto here = [&](const Step& s) { return shown(workspace, s.of_name >= 0 ? prefix[s.of_name] : link_at); };
  int links = 0;
  while (!todo.empty()) {
    Step s = std::move(todo.front());
    todo.pop_front();
    if (s.text == "..") {
      if (path.size() == 1) return fault(true, here(s) + " is a link");
      path.pop_back();
      continue;
    }
    const int dir = path.back().get();
    struct stat st {};
    const bool there = ::fstatat(dir, s.text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) return fault(false, here(s) + ": " + os_error(errno));
    if (there && S_ISLNK(st.st_mode)) {
      if (s.of_name >= 0) link_at = prefix[s.of_name];
      if (++links > kMaxLinks) return fault(false, here(s) + ": " + os_error(ELOOP));
      int err = 0;
      const std::string target = read_link(dir, s.text, err);
      if (err) return fault(false, here(s) + ": " + os_error(err));
      if (target.empty() || target.front() == '/') return fault(true, here(s) + " is a link");
      std::vector<Step> steps;
      for (std::size_t start = 0; start <= target.size();) {
        auto slash = target.find('/', start);
        if (slash == std::string::npos) slash = target.size();
        if (auto step = target.substr(start, slash - start); !step.empty() && step != ".")
          steps.push_back({std::move(step), -1});
        start = slash + 1;
      }
      todo.insert(todo.begin(), steps.begin(), steps.end());
      continue;
    }
    if (todo.empty() && !whole) return Reached{std::move(path.back()), s.text};
    if (!there) {
      if (!make || s.of_name < 0) return fault(false, here(s) + ": " + os_error(ENOENT));
      if (::mkdirat(dir, s.text.c_str(), 0777) != 0 && errno != EEXIST)
        return fault(false, here(s) + ": " + os_error(errno));
    } else if (!S_ISDIR(st.st_mode)) {
      if (s.of_name >= 0) return fault(true, here(s) + " is not a folder");
      return fault(false, here(s) + ": " + os_error(ENOTDIR));
    }
    int fd = ::openat(dir, s.text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fault(false, here(s) + ": " + os_error(errno));
    path.emplace_back(fd);
  }
  // The steps ended on a folder: the name's own for `whole`, else a link's target that is one.
  if (whole) return Reached{std::move(path.back()), ""};
  return fault(false, shown(workspace, link_at) + ": " + os_error(EISDIR));
}

// The same by the kernel, one link at the leaf at a time (the folders on the way it
// follows itself); nothing where it cannot say, and the steps are asked instead.
std::optional<Reached> follow_by_kernel(int rootfd, const Name& name, bool whole) {
  std::string path = joined(name);
  if (whole) {
    int fd = open_following(rootfd, path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return std::nullopt;
    return Reached{UniqueFd(fd), ""};
  }
  for (int links = 0; links <= kMaxLinks; ++links) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    UniqueFd held(dir.empty() ? ::fcntl(rootfd, F_DUPFD_CLOEXEC, 0)
                              : open_following(rootfd, dir, O_RDONLY | O_DIRECTORY));
    if (!held) return std::nullopt;
    struct stat st {};
    if (::fstatat(held.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return Reached{std::move(held), leaf};
    int err = 0;
    const std::string target = read_link(held.get(), leaf, err);
    if (err || target.empty() || target.front() == '/') return std::nullopt;
    // "dir/target" resolved by the kernel is the link's target: its ".." applies to where dir led.
    if (dir.empty()) {
      path = target;
    } else {
      path = dir;
      path += '/';
      path += target;
    }
  }
  return std::nullopt;
}

std::expected<Reached, DirFault> follow(const fs::path& workspace, int rootfd, const Name& name, bool whole,
                                        bool make) {
  if (auto reached = follow_by_kernel(rootfd, name, whole)) return std::move(*reached);
  // The steps say where it stopped (and make what is missing).
  return follow_steps(workspace, rootfd, name, whole, make);
}

// Where a write of the name goes: beneath the root with no link on the way (Replace, which
// replaces a link to a folder by the app's own), or following links that stay beneath the
// root (Skip). A refusal is logged once here.
Result<Reached> target_for_write(const fs::path& workspace, std::string_view name, const Name& parts, AtLink at_link) {
  if (at_link == AtLink::Replace) {
    auto dir = parent_for_write(workspace, name, parts, at_link);
    if (!dir) return fail(dir.error());
    return Reached{std::move(*dir), parts.leaf};
  }
  auto root = open_root(workspace);
  if (!root) return fail(root.error().text);
  auto reached = follow(workspace, root->get(), parts, false, true);
  if (reached) return std::move(*reached);
  if (reached.error().refused)
    log::info("[VR-Workspace] ⚠️ Skipped {}: {}; nothing is written through it", shown(workspace, name),
              reached.error().text);
  return fail(reached.error().refused ? reached.error().text + "; nothing is written through it"
                                      : reached.error().text);
}

void log_replaced(const fs::path& workspace, std::string_view name) {
  log::info("[VR-Workspace] 🔗 Replaced the link at {} with the app's own file", shown(workspace, name));
}

Status skipped(const fs::path& workspace, std::string_view name, std::string_view why) {
  const std::string text = shown(workspace, name) + " " + std::string(why);
  log::info("[VR-Workspace] ⚠️ Skipped {}: {}; nothing is written through it", shown(workspace, name), text);
  return fail(text + "; nothing is written through it");
}

Status skipped_at_link(const fs::path& workspace, std::string_view name) {
  return skipped(workspace, name, "is a link");
}

constexpr std::string_view kPrivate = "is one of the app's private files";

// Opens the leaf in `dir` as a regular file of this name alone. At a name wholly the app's,
// a link or a file with other hard links at the name is removed first (only when the open
// may create the file); at a name the project may own too, such a file is refused, as is
// one of the app's private files.
Result<UniqueFd> open_leaf(const fs::path& workspace, std::string_view name, int dir, const std::string& leaf,
                           int flags, mode_t mode, AtLink at_link) {
  const int open_flags = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir, leaf.c_str(), open_flags, mode);
    struct stat st {};
    if (fd < 0) {
      const int err = errno;
      const bool link = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      if (link && at_link == AtLink::Skip) return fail(skipped_at_link(workspace, name).error());
      if (link && (flags & O_CREAT) && attempt == 0 && ::unlinkat(dir, leaf.c_str(), 0) == 0) {
        log_replaced(workspace, name);
        continue;
      }
      if (link) return fail(shown(workspace, name) + " is a link");
      if (err == ENXIO) return fail(shown(workspace, name) + " is not a regular file");
      return fail(shown(workspace, name) + ": " + os_error(err));
    }
    UniqueFd held(fd);
    if (::fstat(fd, &st) != 0) return os_fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(shown(workspace, name) + " is not a regular file");
    if (at_link == AtLink::Skip && is_private(st)) return fail(skipped(workspace, name, kPrivate).error());
    // Written in place, a file of several names would change under every one, wherever it stands.
    if (st.st_nlink > 1 && at_link == AtLink::Skip) return fail(skipped_at_link(workspace, name).error());
    if (st.st_nlink > 1) {
      if (!(flags & O_CREAT) || attempt > 0 || ::unlinkat(dir, leaf.c_str(), 0) != 0)
        return fail(shown(workspace, name) + " has other hard links");
      log_replaced(workspace, name);
      continue;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return held;
  }
  return fail(shown(workspace, name) + ": " + os_error(ELOOP));
}

// The file the name leads to, opened for reading: beneath the root with no link on the
// way for the app's own names, else following links that stay beneath it. Nothing where
// no file is reached; an error where one is and cannot be opened.
Result<std::optional<UniqueFd>> open_for_read(const fs::path& workspace, const Name& parts, int flags) {
  using Opened = std::optional<UniqueFd>;
  auto root = open_root(workspace);
  if (!root) return Opened{};
  auto nothing = [](int err) {
    return err == ENOENT || err == ELOOP || err == ENXIO || err == ENOTDIR || err == EXDEV;
  };
  if (!apps_own(parts)) {
    int fd = open_following(root->get(), joined(parts), flags);
    if (fd >= 0) return Opened(UniqueFd(fd));
    if (nothing(errno)) return Opened{};
  }
  UniqueFd dir;
  std::string leaf = parts.leaf;
  if (apps_own(parts)) {
    auto parent = open_parent(workspace, parts, false);
    if (!parent) return Opened{};
    dir = std::move(*parent);
  } else {
    auto reached = follow_steps(workspace, root->get(), parts, false, false);
    if (!reached) return Opened{};
    dir = std::move(reached->dir);
    leaf = std::move(reached->leaf);
  }
  int fd = ::openat(dir.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Opened(UniqueFd(fd));
  if (nothing(errno)) return Opened{};
  return fail(shown(workspace, joined(parts)) + ": " + os_error(errno));
}

// A regular file the app may read at the name: at its own names one of no other hard link
// (another may be a file from anywhere); at the project's, any but the app's private files.
bool readable(const Name& parts, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  return apps_own(parts) ? st.st_nlink == 1 : !is_private(st);
}

}  // namespace

namespace detail {
void resolve_by_steps(bool on) { g_by_steps.store(on, std::memory_order_relaxed); }
}  // namespace detail

Status make_workspace_dirs(const fs::path& workspace, std::string_view name, AtLink at_link) {
  auto parts = split_name(name);
  if (!parts) return fail(parts.error());
  if (at_link == AtLink::Skip) {
    auto root = open_root(workspace);
    if (!root) return fail(root.error().text);
    auto reached = follow(workspace, root->get(), *parts, true, true);
    if (reached) return {};
    if (reached.error().refused)
      log::info("[VR-Workspace] ⚠️ Skipped {}: {}; nothing is written through it", shown(workspace, name),
                reached.error().text);
    return fail(reached.error().refused ? reached.error().text + "; nothing is written through it"
                                        : reached.error().text);
  }
  parts->dirs.push_back(parts->leaf);
  parts->dirs_text += (parts->dirs_text.empty() ? "" : "/") + parts->leaf;
  auto dir = parent_for_write(workspace, name, *parts, at_link);
  if (!dir) return fail(dir.error());
  return {};
}

Status write_workspace_file(const fs::path& workspace, std::string_view name, std::string_view bytes,
                            const WorkspaceWrite& way) {
  auto parts = split_name(name);
  if (!parts) return fail(parts.error());
  auto target = target_for_write(workspace, name, *parts, way.at_link);
  if (!target) return fail(target.error());
  const int dfd = target->dir.get();
  const std::string& leaf = target->leaf;
  struct stat st {};
  const bool had = ::fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool link = had && S_ISLNK(st.st_mode);
  if (link && way.at_link == AtLink::Skip) return skipped_at_link(workspace, name);
  // The rename below replaces this name alone, but the app's own files are not rewritten
  // through any name of theirs.
  if (had && S_ISREG(st.st_mode) && way.at_link == AtLink::Skip && is_private(st))
    return skipped(workspace, name, kPrivate);
  const bool replaced = link || (had && S_ISREG(st.st_mode) && st.st_nlink > 1 && way.at_link == AtLink::Replace);
  std::optional<mode_t> mode;
  if (way.mode) mode = static_cast<mode_t>(*way.mode);
  if (!mode && had && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  const std::string tmp =
      leaf + "." + std::to_string(::getpid()) + "-" + ids::random_hex(8) + std::string(kTempFileSuffix);
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode ? (*mode & 0777) | 0600 : 0666);
  if (fd < 0) return fail(shown(workspace, name) + ": " + os_error(errno));
  int err = write_all(fd, bytes);
  // fchmod after creation, so the umask does not cut the mode an existing file had.
  if (!err && mode && ::fchmod(fd, *mode) != 0) err = errno;
  if (!err && way.durable && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::renameat(dfd, tmp.c_str(), dfd, leaf.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail(shown(workspace, name) + ": " + os_error(err));
  }
  if (way.durable) (void)::fsync(dfd);
  if (replaced) log_replaced(workspace, name);
  return {};
}

Status append_workspace_file(const fs::path& workspace, std::string_view name, std::string_view bytes, AtLink at_link) {
  auto file = open_workspace_file(workspace, name, O_WRONLY | O_APPEND | O_CREAT, 0666, at_link);
  if (!file) return fail(file.error());
  if (int err = write_all(file->get(), bytes)) return fail(shown(workspace, name) + ": " + os_error(err));
  return {};
}

Result<UniqueFd> open_workspace_file(const fs::path& workspace, std::string_view name, int flags, mode_t mode,
                                     AtLink at_link) {
  auto parts = split_name(name);
  if (!parts) return fail(parts.error());
  auto target = target_for_write(workspace, name, *parts, at_link);
  if (!target) return fail(target.error());
  return open_leaf(workspace, name, target->dir.get(), target->leaf, flags, mode, at_link);
}

Status rename_workspace_file(const fs::path& workspace, std::string_view from, std::string_view to) {
  auto a = split_name(from);
  if (!a) return fail(a.error());
  auto b = split_name(to);
  if (!b) return fail(b.error());
  auto from_dir = open_parent(workspace, *a, false);
  if (!from_dir) return fail(from_dir.error().text);
  auto to_dir = parent_for_write(workspace, to, *b, AtLink::Replace);
  if (!to_dir) return fail(to_dir.error());
  struct stat st {};
  if (::fstatat(from_dir->get(), a->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(shown(workspace, from) + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(shown(workspace, from) + " is not a regular file");
  if (::renameat(from_dir->get(), a->leaf.c_str(), to_dir->get(), b->leaf.c_str()) != 0)
    return fail(shown(workspace, from) + ": " + os_error(errno));
  return {};
}

Status remove_workspace_file(const fs::path& workspace, std::string_view name) {
  auto parts = split_name(name);
  if (!parts) return fail(parts.error());
  auto dir = open_parent(workspace, *parts, false);
  if (!dir) return {};
  struct stat st {};
  if (::fstatat(dir->get(), parts->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::unlinkat(dir->get(), parts->leaf.c_str(), 0) != 0 && errno != ENOENT)
    return fail(shown(workspace, name) + ": " + os_error(errno));
  return {};
}

Result<std::optional<std::string>> read_workspace_file(const fs::path& workspace, std::string_view name,
                                                       std::size_t cap) {
  auto parts = split_name(name);
  if (!parts) return fail(parts.error());
  auto opened = open_for_read(workspace, *parts, O_RDONLY | O_NONBLOCK);
  if (!opened) return fail(opened.error());
  const auto& file = *opened;
  if (!file) return std::optional<std::string>{};
  const int fd = file->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(shown(workspace, name) + ": " + os_error(errno));
  if (!readable(*parts, st)) return std::optional<std::string>{};
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(shown(workspace, name) + ": " + os_error(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

bool workspace_file_exists(const fs::path& workspace, std::string_view name) {
  auto parts = split_name(name);
  if (!parts) return false;
  auto opened = open_for_read(workspace, *parts, O_PATH);
  if (!opened) return false;
  const auto& file = *opened;
  struct stat st {};
  return file && ::fstat(file->get(), &st) == 0 && readable(*parts, st);
}

bool workspace_dir_exists(const fs::path& workspace, std::string_view name) {
  auto parts = split_name(name);
  if (!parts) return false;
  if (!apps_own(*parts)) {
    auto root = open_root(workspace);
    return root && follow(workspace, root->get(), *parts, true, false);
  }
  parts->dirs.push_back(parts->leaf);
  parts->dirs_text += (parts->dirs_text.empty() ? "" : "/") + parts->leaf;
  return static_cast<bool>(open_parent(workspace, *parts, false));
}

}  // namespace varnel::platform
