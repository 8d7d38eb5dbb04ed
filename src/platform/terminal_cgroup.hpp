// Each terminal's processes in a cgroup of their own, where the system lets this process
// make one (cgroup v2 with cgroup.kill, below this process's own cgroup, writable by it):
// whatever a job does to its environment, its session or its parent, it stays in the
// cgroup, and one write ends them all. The terminals' cgroups lie in one folder of this
// process's own, which the process keeper ends and removes once this process has gone,
// however it ended. Where none can be made, this process is a child subreaper instead:
// what leaves a terminal's tree comes back to it, and the keeper ends it (pty.cpp).
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

namespace varnel::platform {

// A new, empty cgroup for one terminal: its folder, or nullopt where none can be made.
std::optional<std::string> make_terminal_cgroup();
// Whether `pid` is in the cgroup of that folder.
bool in_cgroup(pid_t pid, const std::string& dir);
// Every process in the cgroup, SIGKILL (what it starts meanwhile included); then the
// cgroup is removed once it is empty (left to the keeper when that takes long).
void kill_terminal_cgroup(const std::string& dir);

}  // namespace varnel::platform
