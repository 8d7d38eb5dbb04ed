// Pseudo-terminals: a master/slave pair of a size, a program started as the leader of a
// new session with the slave as its controlling terminal, resizing, a reader of the
// output (a duplicate of the master; EIO there is the end of the output) and a writer
// that a kill can interrupt. The shell is waited for by its own pid, and a tree kill
// never hits a recycled pid: reaping and killing take the same lock. Thread-safe.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace varnel::platform {

struct PtySize {
  std::uint16_t rows = 30;
  std::uint16_t cols = 120;
};

// Both ends close-on-exec; the slave is handed to one child and then released.
struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};
Result<PtyPair> open_pty(PtySize size);
Status resize_pty(int master_fd, PtySize size);

struct PtyProgram {
  std::vector<std::string> argv;  // argv[0] looked up on PATH unless it holds a '/'
  // Used when it names a folder, else $HOME when that does, else the current folder.
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // over the inherited environment
};

// The started program: waited for, reaped and killed here only. It leads its session,
// is the subreaper of what its jobs leave behind, and carries a mark in its environment
// that everything it starts inherits.
class PtyProcess {
 public:
  PtyProcess(pid_t pid, std::string mark, UniqueFd exit_fd, std::string cgroup = {})
      : pid_(pid), mark_(std::move(mark)), exit_fd_(std::move(exit_fd)), cgroup_(std::move(cgroup)) {}
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the program ends and reaps it: its exit status, or 128 + the signal.
  std::optional<int> wait();
  // Everything the program started (its cgroup, and kill_process_session), SIGKILL, also
  // after the program itself has ended and been reaped.
  void kill_tree();
  // SIGKILL to the program alone.
  void terminate();
  // Readable once the program has ended (-1 when the kernel gives no pidfd).
  int exit_fd() const { return exit_fd_.get(); }

 private:
  std::mutex mu_;
  pid_t pid_;
  std::string mark_;  // "NAME=value", as it stands in the environment
  UniqueFd exit_fd_;
  std::string cgroup_;  // the terminal's cgroup folder; "" without one
  bool reaped_ = false;
};

Result<std::shared_ptr<PtyProcess>> spawn_on_pty(PtyPair& pty, const PtyProgram& program);

// Writes all of `data` to the master, waiting while the terminal's input is full, until
// `stop` is cancelled ("Write cancelled").
Status write_pty(int master_fd, std::string_view data, const CancelToken& stop);

// The program's end, watched by a reader across its reads: a job that outlives the
// program may hold the terminal open, so once `fd` is readable the output is read for
// `drain` more (what the program wrote last may still be on its way) and then ends.
struct PtyExitWatch {
  int fd = -1;
  std::chrono::milliseconds drain = ProcessTimeouts{}.exit_drain;
  std::optional<std::chrono::steady_clock::time_point> until;  // set once the end is seen
};

// One read of up to `cap` bytes from the master (non-blocking), waiting for output until
// `stop` is cancelled. `end` once no process holds the slave any more (EIO), or once the
// watched end's drain has passed; `failed` sets `err`.
enum class PtyRead { data, end, cancelled, failed };
PtyRead read_pty(int master_fd, char* buf, std::size_t cap, std::size_t& got, int& err, const CancelToken& stop,
                 PtyExitWatch* exit = nullptr);

// Between fork and exec: every handler back to its default and no signal blocked, since
// ignored and blocked signals would survive exec. Async-signal-safe.
void reset_signals_for_exec();

// Cuts a read of terminal output into text: a character cut at the end of `bytes` is
// kept in `carry` (up to three bytes) for the next read; invalid sequences become U+FFFD.
std::string take_utf8_text(std::string& carry, std::string_view bytes);

}  // namespace varnel::platform
