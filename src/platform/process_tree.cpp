#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

#include "platform/process.hpp"

namespace varnel::platform {

namespace {
// Parent id from /proc/<pid>/stat; the command name may hold spaces and parentheses.
pid_t parent_of(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return -1;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return -1;
  // ") S ppid ..."
  return static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
}
}  // namespace

std::vector<pid_t> process_descendants(pid_t pid) {
  std::unordered_multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t ppid = parent_of(e.path() / "stat");
    if (ppid > 0) children.emplace(ppid, static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

void kill_process_tree(pid_t pid) {
  if (pid <= 0) return;
  auto tree = process_descendants(pid);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

}  // namespace varnel::platform
