// Terminal sessions: shells on pseudo-terminals under ids the caller chooses, each with a
// reader task that streams every read as `pty-output` (after handing it to the watcher)
// and the shell's end as `pty-exit`. Sessions are taken out of the map before anything
// slow is done to them, so a shell that stops reading blocks only writes to itself.
// Thread-safe.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/channel.hpp"
#include "terminal/poison_lock.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::terminal {

// The shells a session can run, one row each; a row's programs and arguments.
struct ShellRow {
  std::string program;
  std::vector<std::string> interactive_args;
  std::vector<std::string> command_prefix;  // followed by the command line as one argument
};
// $SHELL when executable, else bash, else sh.
ShellRow detect_shell();
// The row of the Windows shells, kept beside ours: "pwsh.exe" or "powershell.exe".
ShellRow windows_shell_row(bool pwsh_found);
std::vector<std::string> interactive_shell_args(const ShellRow& shell);
std::vector<std::string> command_shell_args(const ShellRow& shell, const std::string& command);

// What the run side learns of every session; each call names the start it belongs to.
class PtyWatcher {
 public:
  virtual ~PtyWatcher() = default;
  virtual void scan_output_for_port(const std::string& session_id, std::uint64_t generation,
                                    const std::string& chunk) = 0;
  virtual void finish_run_session(const std::string& session_id, std::uint64_t generation,
                                  std::optional<std::int32_t> exit_code) = 0;
};

// A started session whose reader waits until release() (or the object's end), so the
// starter can record the session before any of its output or its end is reported.
class PtyStart {
 public:
  PtyStart(std::optional<std::uint32_t> pid, std::uint64_t generation, platform::OneShot<bool> gate)
      : pid(pid), generation(generation), gate_(std::move(gate)) {}
  PtyStart(PtyStart&& o) noexcept : pid(o.pid), generation(o.generation), gate_(std::exchange(o.gate_, std::nullopt)) {}
  PtyStart& operator=(PtyStart&&) = delete;
  ~PtyStart() { release(); }
  void release() {
    if (gate_) gate_->send(true);
  }

  std::optional<std::uint32_t> pid;
  std::uint64_t generation;

 private:
  std::optional<platform::OneShot<bool>> gate_;
};

class PtyManager {
 public:
  explicit PtyManager(std::shared_ptr<platform::EventBus> bus, std::shared_ptr<PtyWatcher> watcher = nullptr);
  ~PtyManager();

  Result<PtyStart> spawn_pty_session(const std::string& session_id, const std::string& cwd, std::uint16_t cols,
                                     std::uint16_t rows, const std::optional<std::string>& command = std::nullopt);
  Status kill_pty_session(const std::string& session_id);
  Status write_pty_session(const std::string& session_id, const std::string& data);
  Status resize_pty_session(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
  bool has_pty_session(const std::string& session_id);
  std::optional<std::uint32_t> pty_session_pid(const std::string& session_id);
  // Ends every session (shutdown).
  void kill_all();
  // What a holder that failed inside leaves behind.
  void poison() { mu_.poison(); }

  struct Session;

 private:
  // The session's handle, taken out under the lock; what is done with it runs outside.
  Result<std::shared_ptr<Session>> find_session(const std::string& session_id);

  std::shared_ptr<platform::EventBus> bus_;
  std::shared_ptr<PtyWatcher> watcher_;
  PoisonMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::atomic<std::uint64_t> generations_ = 0;
};

}  // namespace varnel::terminal
