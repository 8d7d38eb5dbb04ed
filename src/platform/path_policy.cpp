#include "platform/path_policy.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;

constexpr std::array<std::string_view, 2> kStores = {"chats.db", "assets.db"};
constexpr std::array<std::string_view, 4> kJournals = {"", "-wal", "-shm", "-journal"};

bool is_private_name(std::string_view name) {
  for (auto s : kStores)
    for (auto j : kJournals)
      if (name.size() == s.size() + j.size() && name.starts_with(s) && name.ends_with(j)) return true;
  return name == "bridge.json" || name.ends_with(".key") || name.ends_with(".pem");
}

std::optional<pid_t> pid_of(std::string_view name) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The /proc entry's process (a thread id names its process's entry too) and its parent,
// from its status file.
std::optional<std::pair<pid_t, pid_t>> group_and_parent(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::optional<pid_t> group, parent;
  for (std::string line; std::getline(in, line) && !(group && parent);) {
    std::string_view l = line;
    auto value = [&](std::string_view key) -> std::optional<pid_t> {
      if (!l.starts_with(key)) return std::nullopt;
      l.remove_prefix(key.size());
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      return l == "0" ? std::optional<pid_t>(0) : pid_of(l);
    };
    if (auto g = value("Tgid:"))
      group = g;
    else if (auto p = value("PPid:"))
      parent = p;
  }
  if (!group || !parent) return std::nullopt;
  return std::pair{*group, *parent};
}

// The app or one of the processes it started (Chromium, a language server, a shell and
// what that runs): their /proc entries hold the app's environment and open files.
bool in_own_tree(pid_t pid) {
  const pid_t own = ::getpid();
  for (int depth = 0; pid > 1 && depth < 256; ++depth) {
    if (pid == own) return true;
    auto ids = group_and_parent(pid);
    if (!ids) return false;
    if (ids->first == own) return true;
    pid = ids->first != pid ? ids->first : ids->second;
  }
  return false;
}

// "/proc/<pid>/..." of a process of the app's own tree; "self" and "thread-self" are the
// app itself.
bool own_proc_entry(const fs::path& p) {
  auto it = p.begin();
  if (it == p.end() || *it != "/") return false;
  ++it;
  if (it == p.end() || *it != "proc") return false;
  ++it;
  if (it == p.end()) return false;
  const std::string name = it->string();
  if (name == "self" || name == "thread-self") return true;
  auto pid = pid_of(name);
  return pid && in_own_tree(*pid);
}

// A second name of a private file (a hard link anywhere) is the same file: a file with
// more than one link is compared by device and inode with the private ones.
bool same_as_private_file(const fs::path& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  for (const auto& id : app_private_file_ids())
    if (id.first == st.st_dev && id.second == st.st_ino) return true;
  return false;
}

}  // namespace

fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // Components still to walk, last first, so a link's target can be pushed in front.
  std::vector<fs::path> todo;
  for (const auto& c : abs.relative_path()) todo.push_back(c);
  std::reverse(todo.begin(), todo.end());
  fs::path out = abs.root_path();
  int links = 0;
  bool missing = false;
  while (!todo.empty()) {
    fs::path c = std::move(todo.back());
    todo.pop_back();
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / c;
    if (!missing) {
      auto st = fs::symlink_status(next, ec);
      if (ec || !fs::exists(st)) {
        missing = true;
      } else if (fs::is_symlink(st) && ++links <= kMaxLinks) {
        fs::path target = fs::read_symlink(next, ec);
        if (!ec) {
          std::vector<fs::path> parts;
          for (const auto& t : target.relative_path()) parts.push_back(t);
          for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
          if (target.is_absolute()) out = target.root_path();
          continue;
        }
      }
    }
    out = std::move(next);
  }
  return out.lexically_normal();
}

bool real_path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing separator of "dir/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::vector<fs::path> app_private_paths() {
  std::vector<fs::path> out{real_path(fs::path("/proc") / std::to_string(::getpid()))};
  const fs::path data = real_path(data_dir());
  std::error_code ec;
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec))
    if (is_private_name(it->path().filename().string())) out.push_back(data / it->path().filename());
  return out;
}

std::set<std::pair<dev_t, ino_t>> app_private_file_ids() {
  std::set<std::pair<dev_t, ino_t>> out;
  for (const fs::path& p : app_private_paths())
    if (struct stat st{}; ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert({st.st_dev, st.st_ino});
  return out;
}

bool is_app_private_path(const fs::path& real) {
  if (own_proc_entry(real)) return true;
  const fs::path data = real_path(data_dir());
  if (real.has_parent_path() && real.parent_path() == data && is_private_name(real.filename().string())) return true;
  return same_as_private_file(real);
}

bool is_app_private_descriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  if (S_ISREG(st.st_mode) && app_private_file_ids().contains({st.st_dev, st.st_ino})) return true;
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return true;
  if (sf.f_type != PROC_SUPER_MAGIC) return false;
  // The kernel names a /proc file by the process it belongs to, whatever link led to it.
  std::error_code ec;
  const fs::path name = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  return ec || own_proc_entry(name);
}

bool is_app_private_file(const fs::path& given) {
  std::error_code ec;
  const fs::path abs = fs::absolute(given, ec);
  // A descriptor's link in /proc names what the descriptor holds, which may be no path at
  // all (a deleted file, a pipe): the entry named is judged as well as where it leads.
  return own_proc_entry((ec ? given : abs).lexically_normal()) || is_app_private_path(real_path(given));
}

}  // namespace varnel::platform
