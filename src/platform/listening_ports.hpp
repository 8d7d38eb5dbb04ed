// What the system says of listening TCP sockets and of the process tree, read from /proc:
// a netstat-style listing ("TCP <local> <remote> LISTENING <pid>" per listening socket of
// /proc/net/tcp and tcp6, the pid found through /proc/<pid>/fd, 0 when no readable
// process holds it) and every (pid, parent pid) pair. Any thread; nothing is cached.
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace varnel::platform {

std::string netstat_style_listing();
std::vector<std::pair<pid_t, pid_t>> process_parents();

}  // namespace varnel::platform
