/*
 * Finds and kills processes through /proc: a snapshot of the process table is walked down its
 * parent links, from one pid or from the members of a terminal session. The session search picks
 * its roots by id or by an environment entry, adds their descendants, then drops zombies and this
 * process itself. Both kill functions send SIGKILL to what a search found, and the session one
 * searches again after each round because a snapshot is stale as soon as something forks.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/process.hpp"

namespace varnel::platform {

namespace {

struct ProcEntry {
  pid_t pid = 0, ppid = 0, pgrp = 0, sid = 0;
  bool zombie = false;
};

// The fields of /proc/<pid>/stat after the command name, which may hold spaces and parentheses.
bool read_stat(const std::filesystem::path& stat, ProcEntry& e) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return false;
  // The last parenthesis closes the name even when the name contains some: in "7 (a) b) S 1 7 7"
  // the state is two places after it and the parent id starts four after.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return false;
  // ") S ppid pgrp session ..."
  e.zombie = line[close + 2] == 'Z';
  char* p = line.data() + close + 4;
  // Each strtol moves p past the number it read, so the three fields have to be taken in this
  // order.
  e.ppid = static_cast<pid_t>(std::strtol(p, &p, 10));
  e.pgrp = static_cast<pid_t>(std::strtol(p, &p, 10));
  e.sid = static_cast<pid_t>(std::strtol(p, &p, 10));
  return true;
}

std::vector<ProcEntry> list_processes() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcEntry e;
    e.pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    // A process that ended since the folder was listed has no stat to read and is left out.
    if (read_stat(d.path() / "stat", e)) out.push_back(e);
  }
  return out;
}

bool carries(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return false;
  // The NUL on either side lets the first and last entries match, and makes the match a whole
  // entry: "A=1" is not found in "A=12" or "BA=1".
  std::string env(1, '\0');
  env.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  env.push_back('\0');
  return env.find('\0' + entry + '\0') != std::string::npos;
}

// `roots` and everything below them by parent links.
std::vector<pid_t> below(const std::vector<ProcEntry>& all, std::vector<pid_t> roots, bool include_roots) {
  std::unordered_multimap<pid_t, pid_t> children;
  for (auto& e : all)
    if (e.ppid > 0) children.emplace(e.ppid, e.pid);
  std::unordered_set<pid_t> seen;
  std::vector<pid_t> out;
  if (include_roots)
    for (pid_t r : roots)
      if (seen.insert(r).second) out.push_back(r);
  while (!roots.empty()) {
    pid_t p = roots.back();
    roots.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it)
      if (seen.insert(it->second).second) {
        out.push_back(it->second);
        roots.push_back(it->second);
      }
  }
  return out;
}

}  // namespace

std::vector<pid_t> process_descendants(pid_t pid) { return below(list_processes(), {pid}, false); }

void kill_process_tree(pid_t pid) {
  // With 0 the kills below would hit this process's own group, and with -1 everything it may
  // signal.
  if (pid <= 0) return;
  // Read before any signal is sent: children of a killed parent get a new one, and the links
  // leading to them are lost.
  auto tree = process_descendants(pid);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

std::vector<pid_t> session_processes(pid_t leader, bool leader_unreaped, const std::string& marker) {
  auto all = list_processes();
  std::vector<pid_t> roots;
  for (auto& e : all) {
    if (e.zombie) continue;
    // A reaped leader's id may be anyone's now; only the marker still tells the session.
    bool by_id = leader_unreaped && (e.pid == leader || e.sid == leader || e.pgrp == leader);
    if (by_id || (!marker.empty() && carries(e.pid, marker))) roots.push_back(e.pid);
  }
  auto out = below(all, std::move(roots), true);
  // The walk down can list zombies again. Left in, they would keep the kill loop from seeing an
  // empty list, since SIGKILL does not remove them.
  std::unordered_set<pid_t> zombies;
  for (auto& e : all)
    if (e.zombie) zombies.insert(e.pid);
  const pid_t self = ::getpid();
  std::erase_if(out, [&](pid_t p) { return p == self || zombies.contains(p); });
  return out;
}

void kill_process_session(pid_t leader, bool leader_unreaped, const std::string& marker) {
  // A member may fork while the others are signalled: look again until none is left.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto members = session_processes(leader, leader_unreaped, marker);
    if (members.empty()) return;
    if (leader_unreaped && leader > 0) ::kill(-leader, SIGKILL);
    for (pid_t p : members) ::kill(p, SIGKILL);
  }
}

}  // namespace varnel::platform
