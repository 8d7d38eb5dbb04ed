/*
 * Runs shells on pseudo-terminals, one session per id, each with a background task that reads its
 * output. A start opens the terminal, spawns the shell and gives the session and the reader
 * separate duplicates of the master descriptor. The reader waits at a gate, then passes text to
 * the watcher and the event bus until the output ends, and reports the exit code last. The map's
 * lock covers lookups and changes of the map alone; writing to a shell or ending it happens after
 * the lock is released. Every start takes a new generation number, which tells a session from an
 * earlier one under the same id.
 */
#include "terminal/pty_manager.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/os_error.hpp"
#include "platform/program_path.hpp"
#include "platform/pty.hpp"

namespace varnel::terminal {

// Held through shared_ptr, so a write or resize already under way keeps the master descriptor open
// even after a kill has taken the session out of the map.
struct PtyManager::Session {
  std::optional<std::uint32_t> pid;
  std::uint64_t generation = 0;
  platform::UniqueFd master;
  std::shared_ptr<platform::PtyProcess> process;
  platform::CancelToken stop;  // cancelled when the session is killed: a blocked write gives up
  // Held for a whole write, so the data of two callers cannot mix. A resize does not take it and
  // so never waits behind a blocked write.
  std::mutex write_mu;
};

namespace {

constexpr const char* kLockFailed = "Lock failed";

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// A locale the system lacks would leave the shell's programs in ASCII.
std::string utf8_lang() {
  // The locale is created only to see whether the system has it; the process's own locale does not
  // change.
  if (locale_t l = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", nullptr)) {
    ::freelocale(l);
    return "en_US.UTF-8";
  }
  return "C.UTF-8";
}

// Cancelling comes first so that a blocked writer gives up before the processes are ended. This
// neither touches the map nor waits for the reader task, which notices the end and reports the
// exit by itself.
void end_session(PtyManager::Session& s) {
  s.stop.cancel();
  s.process->kill_tree();
  s.process->terminate();
}

void read_session(const std::shared_ptr<platform::EventBus>& bus, const std::shared_ptr<PtyWatcher>& watcher,
                  const std::string& id, std::uint64_t generation, platform::UniqueFd reader,
                  const std::shared_ptr<platform::PtyProcess>& process, const platform::OneShot<bool>& gate,
                  const platform::CancelToken& token) {
  // Shutdown ends the shell, so its output ends and the task can be joined.
  auto on_stop = token.on_cancel([process] { process->kill_tree(); });
  // Nothing is read until the gate opens, which gives the starter time to note the pid and
  // generation before any output or exit is reported. The timeout is so long that in practice the
  // gate or the token ends the wait.
  gate.wait(std::chrono::hours(24 * 365), token);
  std::array<char, 4096> buf{};
  // Holds the bytes of a character cut in two by the end of a read: if a read ends in C3, the
  // first byte of "é", it waits here for the A9.
  std::string carry;
  auto deliver = [&](const std::string& text) {
    if (text.empty()) return;
    if (watcher) watcher->scan_output_for_port(id, generation, text);
    if (bus) bus->emit(platform::events::PtyOutput{id, text});
  };
  // A job the shell left behind may hold the terminal: the shell's end is reported all the same.
  platform::PtyExitWatch exit;
  exit.fd = process->exit_fd();
  for (;;) {
    std::size_t got = 0;
    int err = 0;
    auto r = platform::read_pty(reader.get(), buf.data(), buf.size(), got, err, token, &exit);
    if (r == platform::PtyRead::data) {
      deliver(platform::take_utf8_text(carry, std::string_view(buf.data(), got)));
      continue;
    }
    if (r == platform::PtyRead::failed) log::error("[PTY] Reader error for {}: {}", id, platform::os_error(err));
    break;
  }
  // The output has ended, so an incomplete character can no longer be finished; it is delivered in
  // lossy form, ahead of the exit report.
  deliver(utf8::lossy(carry));
  reader.reset();
  // The code stays empty when waiting for the process fails; the exit is reported either way.
  auto status = process->wait();
  std::optional<std::int32_t> code;
  if (status) code = static_cast<std::int32_t>(*status);
  if (watcher) watcher->finish_run_session(id, generation, code);
  if (bus) bus->emit(platform::events::PtyExit{id, code});
}

}  // namespace

// SHELL is used only if it names an executable file; bash is next if it can be located, and plain
// sh is the last resort, taken without a check.
ShellRow detect_shell() {
  if (const char* sh = std::getenv("SHELL"); sh && executable(sh)) return {sh, {}, {"-c"}};
  if (platform::locate_program("bash")) return {"bash", {}, {"-c"}};
  return {"sh", {}, {"-c"}};
}

ShellRow windows_shell_row(bool pwsh_found) {
  return {pwsh_found ? "pwsh.exe" : "powershell.exe", {"-NoLogo"}, {"-NoLogo", "-NoProfile", "-Command"}};
}

std::vector<std::string> interactive_shell_args(const ShellRow& shell) { return shell.interactive_args; }

// The command stays a single argument for the shell to parse: "npm run dev" becomes "-c" and "npm
// run dev".
std::vector<std::string> command_shell_args(const ShellRow& shell, const std::string& command) {
  auto args = shell.command_prefix;
  args.push_back(command);
  return args;
}

PtyManager::PtyManager(std::shared_ptr<platform::EventBus> bus, std::shared_ptr<PtyWatcher> watcher)
    : bus_(std::move(bus)), watcher_(std::move(watcher)) {}

// Reader tasks may outlive the manager. They hold their own shared pointers to the bus, the
// watcher and the process, and must not be given a pointer to the manager itself.
PtyManager::~PtyManager() { kill_all(); }

Result<PtyStart> PtyManager::spawn_pty_session(const std::string& session_id, const std::string& cwd,
                                               std::uint16_t cols, std::uint16_t rows,
                                               const std::optional<std::string>& command) {
  // A new start under a used id replaces the old session. The result is ignored because the
  // exchange further down also catches a session left in the slot.
  if (has_pty_session(session_id)) (void)kill_pty_session(session_id);
  auto pair = platform::open_pty({rows, cols});
  if (!pair) return fail("Failed to open PTY: " + pair.error());
  ShellRow shell = detect_shell();
  platform::PtyProgram program;
  program.argv.push_back(shell.program);
  for (auto& a : command ? command_shell_args(shell, *command) : interactive_shell_args(shell))
    program.argv.push_back(a);
  program.cwd = cwd;
  program.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"LANG", utf8_lang()}};
  auto process = platform::spawn_on_pty(*pair, program);
  if (!process) return fail("Failed to spawn shell: " + process.error());
  // The parent has to close its copy of the slave side; while it stays open, the master would not
  // see the terminal hang up when the shell ends.
  pair->slave.reset();
  auto session = std::make_shared<Session>();
  session->pid = static_cast<std::uint32_t>((*process)->pid());
  session->generation = ++generations_;
  session->process = *process;
  // A child of the background tasks' token, so a general shutdown stops a blocked write as a kill
  // does.
  session->stop = platform::background_tasks().token().child();
  // Writes wait in poll, so a shell that stops reading cannot hold a writer forever.
  int writer = ::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 3);
  // The shell is already running from here on, so each failure has to end it before returning.
  if (writer < 0) {
    end_session(*session);
    return fail("Failed to get PTY writer: " + platform::os_error(errno));
  }
  session->master.reset(writer);
  ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) | O_NONBLOCK);  // shared with the reader's copy
  platform::UniqueFd reader(::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader) {
    end_session(*session);
    return fail("Failed to get PTY reader: " + platform::os_error(errno));
  }
  pair->master.reset();

  platform::OneShot<bool> gate;
  // Wrapped in a shared pointer so that the lambda can be copied, although the descriptor inside
  // can only be moved.
  auto reader_fd = std::make_shared<platform::UniqueFd>(std::move(reader));
  platform::background_tasks().spawn(
      "pty-reader", [bus = bus_, watcher = watcher_, id = session_id, gen = session->generation, reader_fd,
                     proc = session->process, gate](const platform::CancelToken& t) {
        read_session(bus, watcher, id, gen, std::move(*reader_fd), proc, gate, t);
      });

  std::shared_ptr<Session> displaced;
  {
    auto lk = mu_.lock();
    if (!lk) {
      end_session(*session);
      // Opens the gate so that the reader task, already started, can see the shell's end and
      // finish instead of waiting on.
      gate.send(true);
      return fail(kLockFailed);
    }
    // A session started under the same id while this one was starting: its shell must
    // not run on unseen.
    auto& slot = sessions_[session_id];
    displaced = std::exchange(slot, session);
  }
  if (displaced) end_session(*displaced);
  return PtyStart(session->pid, session->generation, gate);
}

// An unknown id counts as success, so killing twice does no harm. The session is moved out of the
// map under the lock and ended after it, so other sessions are not held up.
Status PtyManager::kill_pty_session(const std::string& session_id) {
  std::shared_ptr<Session> s;
  {
    auto lk = mu_.lock();
    if (!lk) return fail(kLockFailed);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return {};
    s = std::move(it->second);
    sessions_.erase(it);
  }
  end_session(*s);
  return {};
}

// Returns a shared copy, which stays usable after the lock is released and after a kill removes
// the entry.
Result<std::shared_ptr<PtyManager::Session>> PtyManager::find_session(const std::string& session_id) {
  auto lk = mu_.lock();
  if (!lk) return fail(kLockFailed);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return fail("No PTY session: " + session_id);
  return it->second;
}

Status PtyManager::write_pty_session(const std::string& session_id, const std::string& data) {
  auto s = find_session(session_id);
  if (!s) return fail(s.error());
  std::lock_guard w((*s)->write_mu);
  if (auto st = platform::write_pty((*s)->master.get(), data, (*s)->stop); !st)
    return fail("Write failed: " + st.error());
  return {};
}

Status PtyManager::resize_pty_session(const std::string& session_id, std::uint16_t cols, std::uint16_t rows) {
  auto s = find_session(session_id);
  if (!s) return fail(s.error());
  // The size goes down as rows, then columns, the reverse of this method's parameters: 120 columns
  // by 30 rows is passed as {30, 120}.
  if (auto st = platform::resize_pty((*s)->master.get(), {rows, cols}); !st)
    return fail("Resize failed: " + st.error());
  return {};
}

// A poisoned lock reads as no session.
bool PtyManager::has_pty_session(const std::string& session_id) {
  auto lk = mu_.lock();
  return lk && sessions_.contains(session_id);
}

std::optional<std::uint32_t> PtyManager::pty_session_pid(const std::string& session_id) {
  auto lk = mu_.lock();
  if (!lk) return std::nullopt;
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->pid;
}

// Swapping empties the map in one step, so the shells can be ended without holding the lock.
void PtyManager::kill_all() {
  std::unordered_map<std::string, std::shared_ptr<Session>> all;
  {
    auto lk = mu_.lock();
    if (lk) all.swap(sessions_);
  }
  for (auto& [id, s] : all) end_session(*s);
}

}  // namespace varnel::terminal
