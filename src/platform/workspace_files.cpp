#include "platform/workspace_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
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

std::expected<UniqueFd, DirFault> open_root(const fs::path& workspace, bool make) {
  // No workspace is no folder: never the current one, nor the root of the system.
  if (workspace.empty()) return std::unexpected(DirFault{false, "no workspace"});
  // A write makes a workspace not there yet, as the user named it.
  std::error_code ec;
  if (make) fs::create_directories(workspace, ec);
  int fd = ::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DirFault{false, workspace.string() + ": " + os_error(errno)});
  return UniqueFd(fd);
}

// The folder that holds the name's file.
std::expected<UniqueFd, DirFault> open_parent(const fs::path& workspace, const Name& name, bool make,
                                              AtLink at_link = AtLink::Skip) {
  auto root = open_root(workspace, make);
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

void log_replaced(const fs::path& workspace, std::string_view name) {
  log::info("[VR-Workspace] 🔗 Replaced the link at {} with the app's own file", shown(workspace, name));
}

Status skipped_at_link(const fs::path& workspace, std::string_view name) {
  const std::string text = shown(workspace, name) + " is a link";
  log::info("[VR-Workspace] ⚠️ Skipped {}: {}; nothing is written through it", shown(workspace, name), text);
  return fail(text + "; nothing is written through it");
}

// Opens the leaf in `dir` as a regular file of this name alone; a link or a file with other
// hard links at the name is removed first (only when the open may create the file).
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
    if (st.st_nlink > 1) {
      if (at_link == AtLink::Skip) return fail(skipped_at_link(workspace, name).error());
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

}  // namespace

namespace detail {
void resolve_by_steps(bool on) { g_by_steps.store(on, std::memory_order_relaxed); }
}  // namespace detail

Status make_workspace_dirs(const fs::path& workspace, std::string_view name, AtLink at_link) {
  auto parts = split_name(name);
  if (!parts) return fail(parts.error());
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
  auto dir = parent_for_write(workspace, name, *parts, way.at_link);
  if (!dir) return fail(dir.error());
  const int dfd = dir->get();
  struct stat st {};
  const bool had = ::fstatat(dfd, parts->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool link = had && (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1));
  if (link && way.at_link == AtLink::Skip) return skipped_at_link(workspace, name);
  std::optional<mode_t> mode;
  if (way.mode) mode = static_cast<mode_t>(*way.mode);
  if (!mode && had && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  const std::string tmp =
      parts->leaf + "." + std::to_string(::getpid()) + "-" + ids::random_hex(8) + std::string(kTempFileSuffix);
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode ? (*mode & 0777) | 0600 : 0666);
  if (fd < 0) return fail(shown(workspace, name) + ": " + os_error(errno));
  int err = write_all(fd, bytes);
  // fchmod after creation, so the umask does not cut the mode an existing file had.
  if (!err && mode && ::fchmod(fd, *mode) != 0) err = errno;
  if (!err && way.durable && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::renameat(dfd, tmp.c_str(), dfd, parts->leaf.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail(shown(workspace, name) + ": " + os_error(err));
  }
  if (way.durable) (void)::fsync(dfd);
  if (link) log_replaced(workspace, name);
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
  auto dir = parent_for_write(workspace, name, *parts, at_link);
  if (!dir) return fail(dir.error());
  return open_leaf(workspace, name, dir->get(), parts->leaf, flags, mode, at_link);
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
  auto dir = open_parent(workspace, *parts, false);
  if (!dir) return std::optional<std::string>{};
  int fd = ::openat(dir->get(), parts->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == ENOTDIR) return std::optional<std::string>{};
    return fail(shown(workspace, name) + ": " + os_error(errno));
  }
  UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(shown(workspace, name) + ": " + os_error(errno));
  // Another hard link may be a file from anywhere: as a link, it is not the app's file.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return std::optional<std::string>{};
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
  auto dir = open_parent(workspace, *parts, false);
  struct stat st {};
  return dir && ::fstatat(dir->get(), parts->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink == 1;
}

bool workspace_dir_exists(const fs::path& workspace, std::string_view name) {
  auto parts = split_name(name);
  if (!parts) return false;
  parts->dirs.push_back(parts->leaf);
  parts->dirs_text += (parts->dirs_text.empty() ? "" : "/") + parts->leaf;
  return static_cast<bool>(open_parent(workspace, *parts, false));
}

}  // namespace varnel::platform
