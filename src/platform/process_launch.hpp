// Internal to the process runner: starting a child in its own group, waiting for its
// exit without reaping it (so its group id cannot be reused while we may signal it),
// and the token-driven wake descriptor that makes poll() return at cancel.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace varnel::platform::detail {

struct Launched {
  pid_t pid = 0;
  UniqueFd in, out, err;
  UniqueFd pidfd;  // empty when the kernel has none
};

Result<Launched> launch(const Command& cmd, Stdio in, Stdio out, Stdio err);

using platform::os_error;

// An eventfd that becomes readable when the token is cancelled.
class WakeFd {
 public:
  explicit WakeFd(const CancelToken& token);
  int get() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::shared_ptr<void> reg_;  // declared after fd_: dropped first
};

// Waits until the child has exited (not reaped), the deadline passes, or `wake_fd`
// (if >= 0) becomes readable. True when it has exited.
bool wait_exited(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline, int wake_fd,
                 std::chrono::milliseconds fallback_poll);
bool has_exited(pid_t pid);
// Hands a child nobody waits for to the one reaper thread of the process, which collects
// every such exit (the thread runs only while it has children to watch).
void reap_in_background(pid_t pid);
// Children the reaper still watches (for tests).
std::size_t background_reap_count();
// SIGTERM to the group, up to the grace for the leader to go, then SIGKILL to the group.
// Only valid while the leader is not yet reaped.
void terminate_group(pid_t pid, int pidfd, const ProcessTimeouts& t);
ExitStatus reap(pid_t pid);

// The process keeper (process_keeper.cpp) kills the groups still announced to it once
// this process has exited, however it ended. keeper_fd() starts it on first use and
// gives the write end of its pipe (-1 when it could not start).
int keeper_fd();
// The environment entry that marks what a terminal session started: its name, and the
// start of its value, which is this process's own (a random text, fixed at first use);
// each session adds its serial.
inline constexpr const char* kTerminalMarkName = "VARNEL_SESSION";
const std::string& terminal_mark_prefix();
// In a new child before exec, after it leads its group: announces the group.
// Async-signal-safe.
void keeper_announce_self(int fd);
// The folder of the terminals' cgroups: the keeper ends and removes it once this process
// has exited.
void keeper_announce_cgroup(const std::string& dir);
// Without cgroups for the terminals (process_adopted.cpp): adopt_orphans() makes this
// process a child subreaper (once) and watches what it adopts; end_adopted() kills what
// it has adopted now, and what that hands back in turn. start_own_child() runs a fork or
// clone (the child's id, or -1) and records the child, so the watcher never takes it for
// an adopted one; left_mark() is the environment entry ("NAME=value") of programs a run
// leaves behind on purpose.
void adopt_orphans();
void end_adopted();
// A terminal's shell whose jobs outside its session the keeper is told of while it lives.
void watch_shell(pid_t shell);
pid_t start_own_child(const std::function<pid_t()>& start);
const std::string& left_mark();
// One line to the keeper: '+' announces a group (or an adopted process), '-' withdraws it.
void send_keeper(char op, pid_t pgid);
// For a group whose leader has ended but is not yet reaped (so the id cannot be reused):
// kills what is left of the group when `kill_rest`, and withdraws it from the keeper.
void end_group(pid_t pgid, bool kill_rest);

void set_nonblocking(int fd);
// The null-ended pointer array exec takes; valid while `v` is unchanged.
std::vector<char*> exec_pointers(std::vector<std::string>& v);
// write() that reports a closed reader as EPIPE instead of raising SIGPIPE.
ssize_t write_nosigpipe(int fd, const char* data, std::size_t len);

}  // namespace varnel::platform::detail
