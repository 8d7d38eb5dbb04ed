// Starting children: a vfork-style clone (shared memory, the calling thread paused until
// the child has exec'd or failed), so a start costs the same however large this process
// grows. Everything the child needs is prepared beforehand; the child makes raw system
// calls only, since it runs on this process's memory and must not touch libc's or a
// sanitizer's state.
#include "platform/process_launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"

extern char** environ;

namespace varnel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // no retry on EINTR: on Linux the descriptor is gone either way
  fd_ = fd;
}

Command Command::program(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  return c;
}

Command Command::shell(std::string text) { return program({"/bin/sh", "-c", std::move(text)}); }

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// What the child leaves behind when it cannot exec.
struct ChildFailure {
  int stage;  // 0 exec, 1 working folder, 2 standard streams
  int err;
};

// Keeps our descriptors off 0-2, so placing the child's streams never clobbers one.
Status lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error(errno));
  fd.reset(moved);
  return {};
}

bool name_matches(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.substr(0, name.size()) == name;
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  auto dropped = [&](std::string_view entry) {
    for (auto& r : cmd.env_remove)
      if (name_matches(entry, r)) return true;
    for (auto& [k, v] : cmd.env)
      if (name_matches(entry, k)) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!dropped(*e)) env.emplace_back(*e);
  for (std::size_t i = 0; i < cmd.env.size(); ++i) {
    bool later = false;  // the last setting of a name wins
    for (std::size_t j = i + 1; j < cmd.env.size(); ++j) later |= cmd.env[j].first == cmd.env[i].first;
    if (!later) env.push_back(cmd.env[i].first + "=" + cmd.env[i].second);
  }
  return env;
}

// execvp's search, done up front on the child's own PATH.
std::vector<std::string> exec_candidates(const std::string& prog, const std::vector<std::string>& env) {
  if (prog.find('/') != std::string::npos) return {prog};
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (auto& e : env)
    if (name_matches(e, "PATH")) path = e.substr(5);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? prog : dir.append("/").append(prog));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The candidate where a name was last found on the same absolute PATH goes first, so a
// shell round pays one execve instead of one failing per PATH entry before it; the whole
// search follows, so a program that moved is still found as execvp finds it (one put on an
// earlier PATH entry while the app runs is not, until it restarts). A PATH with a relative
// entry resolves against the child's folder, so it is searched afresh.
std::vector<std::string> found_first(const std::string& prog, std::vector<std::string> cands) {
  if (prog.find('/') != std::string::npos || cands.size() < 2) return cands;
  std::string key;
  for (const auto& c : cands) {
    if (c.empty() || c.front() != '/') return cands;
    key += c;
    key += '\0';
  }
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> found;
  std::string first;
  {
    std::lock_guard lk(mu);
    if (auto it = found.find(key); it != found.end()) first = it->second;
  }
  if (first.empty()) {
    for (const auto& c : cands) {
      struct stat st {};
      if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) {
        first = c;
        break;
      }
    }
    if (first.empty()) return cands;
    std::lock_guard lk(mu);
    found.emplace(std::move(key), first);
  }
  if (first != cands.front()) cands.insert(cands.begin(), std::move(first));
  return cands;
}

// What the child is handed; it writes only `failure`, on the paused parent's stack.
struct ChildPlan {
  int srcs[3];
  int keeper;
  const char* cwd;  // null: stay
  char* const* candidates;
  char* const* argv;
  char* const* envp;
  const int* reset_signals;  // ends with 0
  const int* keep_fds;
  std::size_t keep_count;
  // In a new user namespace: what goes to /proc/self/{setgroups,uid_map,gid_map}; null: none.
  const char* id_maps[3] = {nullptr, nullptr, nullptr};
  ChildFailure failure{-1, 0};
};

// The signals whose handlers the child resets: those not at their default when the
// first child starts (a sanitizer's, a library's), and those this program or its
// libraries may take up later (the bridge's SIGINT/SIGTERM, curl's SIGPIPE, the
// terminal's). The rest are at their default already, and a child pays a call each.
const int* signals_to_reset() {
  static const std::vector<int> list = [] {
    constexpr int kLater[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM,  SIGUSR1,
                              SIGUSR2, SIGCHLD, SIGTSTP,   SIGTTIN, SIGTTOU, SIGWINCH, SIGIO,
                              SIGURG,  SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ};
    std::vector<int> out;
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      struct sigaction old {};
      const bool set = ::sigaction(s, nullptr, &old) == 0 &&
                       ((old.sa_flags & SA_SIGINFO) ? old.sa_sigaction != nullptr : old.sa_handler != SIG_DFL);
      if (set || std::find(std::begin(kLater), std::end(kLater), s) != std::end(kLater)) out.push_back(s);
    }
    out.push_back(0);
    return out;
  }();
  return list.data();
}

#define VR_CHILD __attribute__((no_sanitize("address", "undefined")))

VR_CHILD inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(n, a, b, c, d); }

// The kernel's own sigaction layout (the raw call does not take libc's).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

[[noreturn]] VR_CHILD void fail_at(ChildPlan* p, int stage, int err) {
  p->failure = {stage, err};
  for (;;) sys(SYS_exit_group, 127);
}

VR_CHILD void write_proc_self(const char* name, const char* text) {
  char path[32] = "/proc/self/";
  std::size_t n = 11;
  while (*name && n + 1 < sizeof path) path[n++] = *name++;
  path[n] = 0;
  std::size_t len = 0;
  while (text[len]) ++len;
  long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  sys(SYS_write, fd, reinterpret_cast<long>(text), static_cast<long>(len));
  sys(SYS_close, fd);
}

VR_CHILD int child_main(void* arg) {
  auto* p = static_cast<ChildPlan*>(arg);
  if (p->id_maps[0]) {
    // gid_map takes no entry from an unprivileged writer until setgroups is denied.
    write_proc_self("setgroups", p->id_maps[0]);
    write_proc_self("uid_map", p->id_maps[1]);
    write_proc_self("gid_map", p->id_maps[2]);
  }
  sys(SYS_setpgid, 0, 0);
  keeper_announce_self(p->keeper);
  // Handlers are this process's; ignored signals would survive exec.
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (const int* s = p->reset_signals; *s; ++s)
    sys(SYS_rt_sigaction, *s, reinterpret_cast<long>(&dfl), 0, sizeof(unsigned long));
  unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  for (int i = 0; i < 3; ++i) {
    if (p->srcs[i] < 0) continue;  // inherit
    long r = sys(SYS_dup3, p->srcs[i], i, 0);
    if (r < 0) fail_at(p, 2, errno);
  }
  if (p->cwd && sys(SYS_chdir, reinterpret_cast<long>(p->cwd)) < 0) fail_at(p, 1, errno);
  // Descriptors some library opened without close-on-exec must not reach the child.
  sys(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC);
  for (std::size_t i = 0; i < p->keep_count; ++i)
    if (p->keep_fds[i] > 2 && sys(SYS_fcntl, p->keep_fds[i], F_SETFD, 0) < 0) fail_at(p, 2, errno);
  long last = ENOENT;
  bool denied = false;
  for (char* const* c = p->candidates; *c; ++c) {
    sys(SYS_execve, reinterpret_cast<long>(*c), reinterpret_cast<long>(p->argv), reinterpret_cast<long>(p->envp));
    last = errno;
    if (last == EACCES)
      denied = true;
    else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV && last != ETIMEDOUT)
      fail_at(p, 0, static_cast<int>(last));  // as execvp: a real failure ends the search
  }
  fail_at(p, 0, denied ? EACCES : static_cast<int>(last));
}
#undef VR_CHILD

// The child's stack: mapped per start, since the child may run while another thread
// of this process starts a child of its own.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  ChildStack()
      : base_(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ~ChildStack() {
    if (ok()) ::munmap(base_, kSize);
  }
  bool ok() const { return base_ != MAP_FAILED; }
  void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_;
};

// How far a child without network gets here, learnt from the first such start: 0 a
// network namespace, 1 one inside a user namespace, 2 none (the kernel or its settings
// refuse both).
std::atomic<int> g_offline_way{0};

constexpr bool refused(int e) { return e == EPERM || e == EINVAL || e == ENOSPC || e == EUSERS || e == ENOSYS; }

}  // namespace

Result<Launched> launch(const Command& cmd, Stdio in, Stdio out, Stdio err) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return fail("No program to run");
  const std::string& prog = cmd.argv[0];
  auto start_error = [&](int e) { return fail(fmt::format("Failed to start '{}': {}", prog, os_error(e))); };

  std::vector<std::string> env = child_environment(cmd);
  std::vector<std::string> cands = found_first(prog, exec_candidates(prog, env));
  std::vector<std::string> args = cmd.argv;
  std::vector<char*> argp = exec_pointers(args), envp = exec_pointers(env);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  Launched l;
  UniqueFd child_ends[3];
  Stdio modes[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::inherit) continue;
    if (modes[i] == Stdio::null) {
      child_ends[i].reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!child_ends[i]) return start_error(errno);
    } else {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return start_error(errno);
      UniqueFd r(p[0]), w(p[1]);
      child_ends[i] = std::move(i == 0 ? r : w);
      (i == 0 ? l.in : i == 1 ? l.out : l.err) = std::move(i == 0 ? w : r);
    }
    if (auto s = lift_above_stdio(child_ends[i]); !s) return fail(s.error());
  }
  std::vector<char*> cand_p = exec_pointers(cands);
  ChildPlan plan{{child_ends[0].get(), child_ends[1].get(), child_ends[2].get()},
                 keeper_fd(),
                 cwd.empty() ? nullptr : cwd.c_str(),
                 cand_p.data(),
                 argp.data(),
                 envp.data(),
                 signals_to_reset(),
                 cmd.keep_fds.data(),
                 cmd.keep_fds.size()};
  ChildStack stack;
  if (!stack.ok()) return start_error(errno);
  // No handler of ours may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const std::string uid_map = cmd.no_network ? fmt::format("{0} {0} 1", ::geteuid()) : std::string();
  const std::string gid_map = cmd.no_network ? fmt::format("{0} {0} 1", ::getegid()) : std::string();
  int way = cmd.no_network ? g_offline_way.load() : 2;
  pid_t pid;
  int clone_err;
  for (;;) {
    int ns = way == 0 ? CLONE_NEWNET : way == 1 ? CLONE_NEWUSER | CLONE_NEWNET : 0;
    if (way == 1)
      plan.id_maps[0] = "deny", plan.id_maps[1] = uid_map.c_str(), plan.id_maps[2] = gid_map.c_str();
    else
      plan.id_maps[0] = nullptr;
    pid = start_own_child([&] {
      pid_t p = ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD | ns, &plan);
      clone_err = errno;
      return p;
    });
    if (pid >= 0 || way == 2 || !refused(clone_err)) break;
    g_offline_way.store(++way);
    if (way == 2) log::error("[VR-Process] no network namespace here: {} starts with the network", prog);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return start_error(clone_err);

  for (auto& c : child_ends) c.reset();
  if (plan.failure.stage >= 0) {
    const ChildFailure f = plan.failure;
    end_group(pid, false);
    reap(pid);
    if (f.stage == 1) return fail(fmt::format("Failed to enter working folder '{}': {}", cwd, os_error(f.err)));
    if (f.stage == 2) return start_error(f.err);
    return fail(fmt::format("{}: {}", prog, os_error(f.err)));
  }
  l.pid = pid;
  l.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return l;
}

WakeFd::WakeFd(const CancelToken& token) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) return;
  int fd = fd_.get();
  reg_ = token.on_cancel([fd] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return errno == ECHILD;
  return info.si_pid != 0;
}

namespace {
int poll_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}
}  // namespace

bool wait_exited(pid_t pid, int pidfd, Clock::time_point deadline, int wake_fd,
                 std::chrono::milliseconds fallback_poll) {
  for (;;) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int timeout = poll_ms(deadline);
    if (pidfd < 0) timeout = std::min<int>(timeout, static_cast<int>(std::max<long>(1, fallback_poll.count())));
    int r = ::poll(fds, 2, timeout);  // negative descriptors are skipped by poll
    if (r < 0 && errno != EINTR) return has_exited(pid);
    if (pidfd >= 0 && fds[0].revents) return true;
    if (pidfd < 0 && has_exited(pid)) return true;
    if ((wake_fd >= 0 && fds[1].revents) || Clock::now() >= deadline) return has_exited(pid);
  }
}

void terminate_group(pid_t pid, int pidfd, const ProcessTimeouts& t) {
  // Taken first: once the leader is gone its descendants are re-parented and the
  // ones that left the group (setsid, a daemonising script) could no longer be found.
  auto tree = process_descendants(pid);
  if (t.term_grace.count() > 0) {
    ::kill(-pid, SIGTERM);
    for (pid_t p : tree) ::kill(p, SIGTERM);
    wait_exited(pid, pidfd, deadline_after(t.term_grace), -1, t.fallback_poll);
  }
  ::kill(-pid, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

ExitStatus reap(pid_t pid) {
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid, &st, 0);
  while (r < 0 && errno == EINTR);
  ExitStatus s;
  if (r < 0) return s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

namespace {

struct Reaper {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> pids;
  bool running = false;

  void loop() {
    std::unique_lock lk(mu);
    while (!pids.empty()) {
      std::erase_if(pids, [](pid_t p) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return errno == ECHILD;
        if (info.si_pid == 0) return false;
        end_group(p, true);  // still a zombie: the group id is ours
        int st = 0;
        ::waitpid(p, &st, WNOHANG);
        return true;
      });
      if (pids.empty()) break;
      // Exits of dropped children are rare; a short poll costs less than a pidfd set.
      cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    running = false;
  }
};

Reaper& reaper() {
  static auto* r = new Reaper;  // outlives static destruction: children may still be dropped then
  return *r;
}

}  // namespace

void reap_in_background(pid_t pid) {
  auto& r = reaper();
  std::lock_guard lk(r.mu);
  r.pids.push_back(pid);
  r.cv.notify_all();
  if (r.running) return;
  try {
    std::thread([&r] { r.loop(); }).detach();
    r.running = true;
  } catch (const std::system_error& e) {
    log::error("[VR-Process] cannot watch process {}: {}", pid, e.what());
  }
}

std::size_t background_reap_count() {
  auto& r = reaper();
  std::lock_guard lk(r.mu);
  return r.pids.size();
}

std::vector<char*> exec_pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

ssize_t write_nosigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n;
  do n = ::write(fd, data, len);
  while (n < 0 && errno == EINTR);
  int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

}  // namespace detail
}  // namespace varnel::platform
