#include "platform/path_policy.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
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

bool is_app_private_path(const fs::path& real) {
  static const std::string own = "/proc/" + std::to_string(::getpid());
  if (real_path_within(real, own)) return true;
  const fs::path data = real_path(data_dir());
  return real.has_parent_path() && real.parent_path() == data && is_private_name(real.filename().string());
}

}  // namespace varnel::platform
