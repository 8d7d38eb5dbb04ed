// Child processes: `run_process` runs a program to its end with captured, capped output,
// a time limit and a cancellation token; `spawn_process` starts a long-lived child
// (language and MCP servers) with pipes, owned by the returned `Child`. Every child
// leads its own process group, so stopping it stops what it started; the group ends
// with its leader, and no group outlives this process, however it ends. Never a shell
// unless asked for (`Command::shell`). All calls are thread-safe; Child is move-only.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace varnel::platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on the child's PATH unless it has a '/'
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::vector<std::string> env_remove;                   // dropped from the inherited environment
  // Run with no network at all: in a network namespace of its own (only a loopback that
  // is down), where the system lets this process make one (as root directly, else in a
  // user namespace that maps this user to itself); else as any other child.
  bool no_network = false;
  // Descriptors of this process the program is handed under the same numbers (a file it
  // is to read by its /proc/self/fd name); every other one beyond the standard three is
  // closed on exec.
  std::vector<int> keep_fds;

  static Command program(std::vector<std::string> argv);
  static Command shell(std::string text);  // /bin/sh -c text
};

// Every wait of the runner, so callers (and tests) choose them; none is hidden.
struct ProcessTimeouts {
  std::chrono::milliseconds term_grace{500};  // SIGTERM to the group, then SIGKILL
  // After the program ends, how long pipes still held open by a leftover background
  // descendant are read before they are given up.
  std::chrono::milliseconds exit_drain{500};
  std::chrono::milliseconds fallback_poll{10};  // exit checks when the kernel has no pidfds
};

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // ended by a signal
  bool success() const { return code == 0; }
};

inline constexpr std::size_t kDefaultOutputCap = 2 * 1024 * 1024;

struct RunOptions {
  std::optional<std::string> stdin_text;  // absent: the null device
  std::size_t stdout_cap = kDefaultOutputCap;
  std::size_t stderr_cap = kDefaultOutputCap;
  std::optional<std::chrono::milliseconds> time_limit;  // absent: no limit
  CancelToken token = current_token();
  ProcessTimeouts timeouts;
  // What the program leaves running in its group is killed when it ends. Set this for a
  // program whose children are meant to outlive it (an opener's browser): they are then
  // left alone, also when this process exits.
  bool leave_descendants = false;
};

struct RunResult {
  pid_t pid = 0;  // also the process group id
  ExitStatus status;
  bool timed_out = false;
  bool cancelled = false;
  std::string stdout_text;  // raw bytes, at most stdout_cap of them
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool success() const { return status.success() && !timed_out && !cancelled; }
  // Cancelled before timed out: a cancel that lands after the limit still stops the caller.
  FailureKind failure_kind() const {
    return cancelled ? FailureKind::Cancelled : timed_out ? FailureKind::TimedOut : FailureKind::Failed;
  }
};

// Runs to the end. Fails only when the program cannot be started ("sh: No such file or
// directory (os error 2)" style text naming the program, or the folder that is missing).
Result<RunResult> run_process(const Command& cmd, const RunOptions& opts = {});

enum class Stdio { null, pipe, inherit };

struct SpawnOptions {
  Stdio in = Stdio::pipe;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  ProcessTimeouts timeouts{};
};

// A started child. Dropping it closes the pipes it still holds and leaves the process
// to end by itself (it is reaped in the background); call kill_group() to stop it.
// When the child is reaped, what is left of its group is killed.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // The parent's ends of the pipes; a caller may move them out to a reader thread.
  UniqueFd& stdin_pipe();
  UniqueFd& stdout_pipe();
  UniqueFd& stderr_pipe();

  // Writes all of `data`, waiting while the pipe is full until the token is cancelled
  // ("Write cancelled") or `limit` passes ("Write timed out"); a closed reader gives an
  // error, never SIGPIPE.
  Status write_stdin(std::string_view data, const CancelToken& token = current_token(),
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  void close_stdin();
  // Signals the whole group; does nothing once the child has been reaped.
  void kill_group(int sig);
  void kill_group();  // SIGTERM, the grace, then SIGKILL

  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  // nullopt when `d` passes or the token is cancelled first.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds d, const CancelToken& token = current_token());

  struct State;

 private:
  friend Result<Child> spawn_process(const Command& cmd, const SpawnOptions& opts);
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

Result<Child> spawn_process(const Command& cmd, const SpawnOptions& opts = {});
// Starts what every child is announced to (it kills them if this process dies), ahead of
// the first child, so that child does not wait for it. Any thread; once.
void start_process_keeper();

// Stops `pid`, its process group and every descendant (also those that left the group),
// with SIGKILL, and returns once they have been signalled. Reports nothing.
void kill_process_tree(pid_t pid);
// The ids of every living descendant of `pid`, read from /proc.
std::vector<pid_t> process_descendants(pid_t pid);
// What a terminal session started: while its leader is unreaped, every process of its
// session and group; at any time, every process whose environment holds `marker`
// ("NAME=value", the session's own entry); and all that lies below any of those.
// Never this process itself.
std::vector<pid_t> session_processes(pid_t leader, bool leader_unreaped, const std::string& marker);
// SIGKILL to all of session_processes(), looking again until none is left (bounded).
void kill_process_session(pid_t leader, bool leader_unreaped, const std::string& marker);

enum class ReadOutcome { data, eof, timed_out, cancelled, failed };
// Appends what is available on `fd` (waiting up to `d` for something); watches the token.
ReadOutcome read_some(int fd, std::string& out, std::chrono::milliseconds d,
                      const CancelToken& token = current_token());

}  // namespace varnel::platform
