/*
 * Runs a program on a pseudo-terminal and carries bytes to and from it. What the child needs is
 * built before the fork, and a pipe tells the parent whether exec worked. The processes of a
 * session are tracked by a cgroup or, failing that, by adopting orphans, and in both cases by an
 * environment mark with its own serial. Waiting, killing and reaping share one mutex, so the
 * shell's id is not signalled once it is reaped. Reads and writes sleep in poll, which a cancelled
 * token wakes.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/process_launch.hpp"
#include "platform/program_path.hpp"
#include "platform/terminal_cgroup.hpp"

extern char** environ;

namespace varnel::platform {

namespace {

bool is_dir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

// Drops inherited entries whose name is being set, then appends the new ones. The "=" must follow
// right after the name, so setting TERM removes "TERM=xterm" but keeps "TERMINFO=/x".
std::vector<std::string> environment_over(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  auto replaced = [&](std::string_view e) {
    for (auto& [k, v] : set)
      if (e.size() > k.size() && e[k.size()] == '=' && e.substr(0, k.size()) == k) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  for (auto& [k, v] : set) env.push_back(fmt::format("{}={}", k, v));
  return env;
}

// Plain pointers into strings owned by spawn_on_pty, which must outlive the fork. The child then
// has nothing to allocate, which could hang on a lock another thread held at the fork.
struct ChildPlan {
  int slave;
  int report;  // close-on-exec pipe: the child writes its errno here when exec fails
  int keeper;
  const char* cgroup_procs;  // null: none
  const char* cwd;           // null: stay
  const char* program;
  char* const* argv;
  char* const* envp;
};

// Runs between fork and exec: system calls only.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_main(const ChildPlan& p) {
  auto die = [&](int err) {
    (void)!::write(p.report, &err, sizeof err);
    ::_exit(127);
  };
  // Only a session leader without a terminal can take one as its controlling terminal, so setsid
  // comes before TIOCSCTTY. It also makes the child lead a new group, which is what gets announced
  // to the keeper.
  if (::setsid() < 0) die(errno);
  if (::ioctl(p.slave, TIOCSCTTY, 0) < 0) die(errno);
  // Into the terminal's cgroup before anything runs, so all it starts is there too.
  if (p.cgroup_procs)
    if (int fd = ::open(p.cgroup_procs, O_WRONLY | O_CLOEXEC); fd >= 0) {
      (void)!::write(fd, "0", 1);
      ::close(fd);
    }
  // Kept across exec: what leaves the session and loses its parent is handed to the shell,
  // not to init, so it stays below the shell and is reaped by it.
  ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
  detail::keeper_announce_self(p.keeper);
  for (int i = 0; i < 3; ++i)
    if (::dup2(p.slave, i) < 0) die(errno);
  // A slave numbered 0 to 2 is now one of the standard descriptors and has to stay open.
  if (p.slave > 2) ::close(p.slave);
  reset_signals_for_exec();
  // A failed chdir is tolerated: the program starts in the inherited folder. The call after it
  // marks descriptors from 3 up close-on-exec instead of closing them, because the report pipe is
  // still needed if exec fails.
  if (p.cwd) (void)!::chdir(p.cwd);
  ::syscall(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(p.program, p.argv, p.envp);
  die(errno);
  ::_exit(127);
}

}  // namespace

// Ignored signals and the blocked mask survive exec, so without this the new program would inherit
// this process's choices. SIGKILL and SIGSTOP are skipped because their action cannot be changed.
__attribute__((no_sanitize("address", "undefined"))) void reset_signals_for_exec() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

Result<PtyPair> open_pty(PtySize size) {
  // O_NOCTTY on both ends keeps the terminal from becoming this process's own controlling one.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return os_fail(errno);
  // The slave cannot be opened until it has been granted and unlocked.
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) return os_fail(errno);
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return os_fail(errno);
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return os_fail(errno);
  // Sized before any program runs, so the first size it asks for is already right.
  if (auto st = resize_pty(master.get(), size); !st) return fail(st.error());
  return PtyPair{std::move(master), std::move(slave)};
}

Status resize_pty(int master_fd, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) < 0) return os_fail(errno);
  return {};
}

Result<std::shared_ptr<PtyProcess>> spawn_on_pty(PtyPair& pty, const PtyProgram& program) {
  if (program.argv.empty() || program.argv[0].empty()) return fail("No program to run");
  auto located = locate_program(program.argv[0]);
  if (!located) return fail(fmt::format("{}: {}", program.argv[0], os_error(ENOENT)));
  const std::string& path = *located;
  std::vector<std::string> args = program.argv;
  static std::atomic<std::uint64_t> serial = 0;
  auto marked = program.env;
  // The serial makes the mark differ between sessions of this process: the prefix is followed by 1
  // for the first, 2 for the second.
  marked.emplace_back(detail::kTerminalMarkName, detail::terminal_mark_prefix() + std::to_string(++serial));
  std::string mark = marked.back().first + "=" + marked.back().second;
  std::vector<std::string> env = environment_over(marked);
  std::vector<char*> argp = detail::exec_pointers(args), envp = detail::exec_pointers(env);
  // A folder that does not exist falls back to HOME, and if that is no folder either, the child
  // stays where this process is.
  std::string cwd = is_dir(program.cwd) ? program.cwd : "";
  if (cwd.empty())
    if (const char* home = std::getenv("HOME"); home && is_dir(home)) cwd = home;

  int fds[2];
  // Close-on-exec is what signals success: a working exec closes the child's write end, and the
  // read below returns 0 bytes.
  if (::pipe2(fds, O_CLOEXEC) < 0) return os_fail(errno);
  UniqueFd report_r(fds[0]), report_w(fds[1]);
  const int keeper = detail::keeper_fd();
  const std::string cgroup = make_terminal_cgroup().value_or("");
  const std::string procs = cgroup.empty() ? "" : cgroup + "/cgroup.procs";
  ChildPlan plan{pty.slave.get(),
                 report_w.get(),
                 keeper,
                 procs.empty() ? nullptr : procs.c_str(),
                 cwd.empty() ? nullptr : cwd.c_str(),
                 path.c_str(),
                 argp.data(),
                 envp.data()};
  if (cgroup.empty()) detail::adopt_orphans();  // before the fork: the shell's first orphans come back too
  int fork_err = 0;
  pid_t pid = detail::start_own_child([&] {
    pid_t p = ::fork();
    if (p == 0) child_main(plan);
    // Saved at once, since what runs before start_own_child returns may change errno.
    fork_err = errno;
    return p;
  });
  if (pid < 0) return os_fail(fork_err);
  // While the parent kept its own write end open, the read below would not see the end of the
  // pipe.
  report_w.reset();
  int err = 0;
  ssize_t n;
  do n = ::read(report_r.get(), &err, sizeof err);
  while (n < 0 && errno == EINTR);
  // A whole int means the child failed before or at exec and is exiting, so it is reaped here and
  // its cgroup given up.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    kill_terminal_cgroup(cgroup);
    return fail(fmt::format("{}: {}", program.argv[0], os_error(err)));
  }
  std::string kept_in = cgroup;
  if (!kept_in.empty() && !in_cgroup(pid, kept_in) && !detail::has_exited(pid)) {
    // The cgroup was made but would not take the shell: the shell goes the other way.
    kill_terminal_cgroup(kept_in);
    kept_in.clear();
    detail::adopt_orphans();
  }
  if (kept_in.empty()) detail::watch_shell(pid);
  return std::make_shared<PtyProcess>(pid, std::move(mark),
                                      UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), kept_in);
}

PtyProcess::~PtyProcess() {
  // Nobody waited: the child is handed to the reaper rather than left a zombie.
  std::lock_guard lk(mu_);
  if (!reaped_) detail::reap_in_background(pid_);
}

std::optional<int> PtyProcess::wait() {
  siginfo_t info{};
  int r;
  // WNOWAIT leaves the exited shell as a zombie, so its id stays reserved until the group has been
  // dealt with. The wait runs without the mutex, so kill_tree() and terminate() can get in
  // meanwhile.
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  while (r < 0 && errno == EINTR);
  std::lock_guard lk(mu_);
  // Of several waiters, the first to take the lock reaps; the others get no status.
  if (reaped_ || r < 0) return std::nullopt;
  detail::end_group(pid_, true);
  int st = 0;
  pid_t got;
  do got = ::waitpid(pid_, &st, 0);
  while (got < 0 && errno == EINTR);
  reaped_ = true;
  if (got < 0) return std::nullopt;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // The shell convention for death by signal: SIGKILL, number 9, gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return std::nullopt;
}

void PtyProcess::kill_tree() {
  std::lock_guard lk(mu_);
  kill_terminal_cgroup(cgroup_);
  // Once the shell is reaped its id no longer counts, and members are found by the mark alone.
  kill_process_session(pid_, !reaped_, mark_);
  if (cgroup_.empty()) detail::end_adopted();
}

void PtyProcess::terminate() {
  // Holding the lock keeps wait() from reaping between the check and the kill. Just the shell is
  // signalled, not its group.
  std::lock_guard lk(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

Status write_pty(int master_fd, std::string_view data, const CancelToken& stop) {
  detail::WakeFd wake(stop);
  while (!data.empty()) {
    if (stop.cancelled()) return fail("Write cancelled");
    ssize_t n = detail::write_nosigpipe(master_fd, data.data(), data.size());
    if (n > 0) {
      // A terminal may accept part of the data, so the rest goes round again; after a cancel or an
      // error, some bytes may already have been written.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return os_fail(errno);
    pollfd fds[2] = {{master_fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return os_fail(errno);
  }
  return {};
}

PtyRead read_pty(int master_fd, char* buf, std::size_t cap, std::size_t& got, int& err, const CancelToken& stop,
                 PtyExitWatch* exit) {
  detail::WakeFd wake(stop);
  got = 0;
  // The first time the exit descriptor is readable, the drain deadline is fixed in exit->until,
  // where later calls find it. Without a deadline, a background job holding the slave open could
  // keep the reader waiting long after the shell has gone.
  auto ended = [&] {
    if (!exit || exit->fd < 0) return false;
    if (!exit->until) {
      pollfd p{exit->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      exit->until = deadline_after(exit->drain);
    }
    return std::chrono::steady_clock::now() >= *exit->until;
  };
  for (;;) {
    if (stop.cancelled()) return PtyRead::cancelled;
    if (ended()) return PtyRead::end;
    ssize_t n = ::read(master_fd, buf, cap);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return PtyRead::data;
    }
    // Linux reports EIO on the master once the last slave descriptor is closed, so it counts as a
    // normal end.
    if (n == 0 || errno == EIO) return PtyRead::end;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      err = errno;
      return PtyRead::failed;
    }
    int timeout = -1;
    if (exit && exit->until) {
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once and spin until the
      // deadline. The cap of 60,000 ms keeps the value within an int; a longer drain just loops
      // again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*exit->until - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    // Before the end is seen its descriptor wakes the wait; after, the drain's deadline does.
    pollfd fds[3] = {
        {master_fd, POLLIN, 0}, {wake.get(), POLLIN, 0}, {exit && !exit->until ? exit->fd : -1, POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
      err = errno;
      return PtyRead::failed;
    }
  }
}

// Holds back at most three bytes in `carry`, which the caller must pass again with the next chunk
// of the same stream. For a chunk ending in E2 82, the scan skips 82, finds that E2 needs 3 bytes
// and has 2, and keeps both; when AC arrives, the three form one character.
std::string take_utf8_text(std::string& carry, std::string_view bytes) {
  std::string joined = carry + std::string(bytes);
  carry.clear();
  // A lead byte near the end whose sequence is not complete yet waits for the next read.
  std::size_t n = joined.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(joined[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    if (need > back) carry = joined.substr(n - back);
    break;
  }
  joined.resize(n - carry.size());
  return utf8::lossy(joined);
}

}  // namespace varnel::platform
