/*
 * Reads /proc to list the listening TCP sockets with the process that holds each, and to pair
 * processes with their parents. The kernel's socket tables give an address and an inode but no
 * pid, so the inode is the key: read_table collects it, and netstat_style_listing looks for the
 * same number among the descriptor links of the running processes. Processes may end during a
 * scan, so an entry that cannot be read or parsed is skipped.
 */
#include "platform/listening_ports.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

namespace varnel::platform {

namespace {

struct Listener {
  std::string local;
  unsigned long inode = 0;
};

bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// "0100007F:1F40" (IPv4) or the 32-digit IPv6 form, in the kernel's byte order.
std::string local_address(const std::string& hex, bool v6) {
  auto colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  unsigned port = static_cast<unsigned>(std::strtoul(hex.c_str() + colon + 1, nullptr, 16));
  std::string addr = hex.substr(0, colon);
  if (!v6 && addr.size() == 8) {
    unsigned long a = std::strtoul(addr.c_str(), nullptr, 16);
    return fmt::format("{}.{}.{}.{}:{}", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff, (a >> 24) & 0xff, port);
  }
  // Only the all-zero address is shortened; another IPv6 address keeps its 32 raw digits inside
  // the brackets.
  return fmt::format("[{}]:{}", addr == std::string(32, '0') ? "::" : addr, port);
}

void read_table(const char* file, bool v6, std::vector<Listener>& out) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // The queue and timer columns are pairs joined by a colon, so each reads as one word and the
    // inode is the tenth.
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    out.push_back({local_address(local, v6), std::strtoul(inode.c_str(), nullptr, 10)});
  }
}

}  // namespace

std::string netstat_style_listing() {
  std::vector<Listener> listeners;
  read_table("/proc/net/tcp", false, listeners);
  read_table("/proc/net/tcp6", true, listeners);
  std::unordered_map<unsigned long, pid_t> owner;
  // Pid 0 stands for "no holder found yet" and is what the listing prints if none turns up.
  for (auto& l : listeners) owner.emplace(l.inode, 0);
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename().string();
    if (!numeric(name)) continue;
    std::error_code fec;
    for (const auto& fd : std::filesystem::directory_iterator(p.path() / "fd", fec)) {
      char target[64];
      ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target - 1);
      // "socket:[" is 8 characters long; this also drops a failed readlink, which returns -1.
      if (n <= 8) continue;
      std::string_view t(target, static_cast<std::size_t>(n));
      if (!t.starts_with("socket:[")) continue;
      unsigned long inode = 0;
      // The range stops before the closing bracket: "socket:[4711]" yields 4711.
      std::from_chars(t.data() + 8, t.data() + t.size() - 1, inode);
      // The first process found keeps the socket, even if others share it after a fork.
      if (auto it = owner.find(inode); it != owner.end() && it->second == 0)
        it->second = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    }
  }
  std::string out;
  for (auto& l : listeners)
    out += fmt::format("  TCP    {:<22} {:<22} LISTENING       {}\n", l.local,
                       l.local.starts_with('[') ? "[::]:0" : "0.0.0.0:0", owner[l.inode]);
  return out;
}

std::vector<std::pair<pid_t, pid_t>> process_parents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (!numeric(name)) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The program name sits in parentheses and may itself hold spaces or ")", so the last one is
    // sought. In "42 (a) b) S 7 1" the parent pid starts four characters after it, past the space,
    // the state letter and another space.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    out.emplace_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)),
                     static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10)));
  }
  return out;
}

}  // namespace varnel::platform
