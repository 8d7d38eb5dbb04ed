// The keeper: a small shell process, started once per process, that outlives it by a
// moment. Every child group is announced to it through a pipe ("+pgid"), and dropped
// again when it has ended ("-pgid"). When the pipe reaches end of file (this process
// has exited, however it ended, kill -9 included) the keeper kills every group still
// announced, everything below their leaders (what left its group and session but was
// kept below its terminal's shell), every process of a session led by one of them (a
// terminal's jobs, each in a group of its own), and every process that carries this process's terminal mark in
// its environment. The mark is what finds a job that left its session (setsid) and was
// handed to init when its shell died of the hang-up: nothing else of it leads back here.
// When the terminals have a cgroup (terminal_cgroup.hpp), announced as "c/path", the
// keeper ends it first and removes it last. A death signal would not do: it follows the
// forking thread rather than the process, and it never reaches a shell's own children.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/process_launch.hpp"

namespace varnel::platform::detail {

namespace {

// Kept to POSIX sh: dash, bash and busybox run it alike. Only digits reach `kill`, and
// never 0 (which would be the keeper's own group).
constexpr const char* kKeeperScript = R"(trap '' HUP INT QUIT TERM PIPE USR1 USR2
mark=$1
live=' '
cg=
while IFS= read -r op; do
  case $op in c/*) cg=${op#c}; continue ;; esac
  g=${op#?}
  case $g in ''|0|*[!0-9]*) continue ;; esac
  case $op in
    +*) live="$live$g " ;;
    -*) case $live in *" $g "*) live="${live%%" $g "*} ${live#*" $g "}" ;; esac ;;
  esac
done
# The terminals' cgroup ends everything in it, whatever left its session or its mark.
[ -n "$cg" ] && echo 1 > "$cg/cgroup.kill" 2>/dev/null
# What left its group and session but is still below one of them (a terminal's shell is
# the subreaper of its jobs), found before anything is killed and hands it on to init.
below=$live
for pass in 1 2 3 4 5 6 7 8; do
  grew=
  for p in /proc/[0-9]*; do
    read -r st < "$p/stat" 2>/dev/null || continue
    set -- ${st##*) }
    q=${p#/proc/}
    case $below in *" $q "*) continue ;; esac
    case $below in *" $2 "*) below="$below$q "; grew=1 ;; esac
  done
  [ -n "$grew" ] || break
done
# Again and again: a job may fork while its fellows are killed.
for round in 1 2 3; do
  for g in $live; do kill -s KILL -- "-$g" 2>/dev/null; done
  for p in $below; do kill -s KILL "$p" 2>/dev/null; done
  for p in /proc/[0-9]*; do
    read -r st < "$p/stat" 2>/dev/null || continue
    set -- ${st##*) }
    case $live in *" $4 "*) kill -s KILL "${p#/proc/}" 2>/dev/null ;; esac
  done
  case $mark in ?*=?*)
    for f in $(grep -lsFz -e "$mark" /proc/[0-9]*/environ); do
      p=${f#/proc/}
      kill -s KILL "${p%/environ}" 2>/dev/null
    done ;;
  esac
done
# A cgroup goes once the last of its processes has.
[ -n "$cg" ] && for try in 1 2 3 4 5 6 7 8 9 10; do
  for d in "$cg"/*/; do [ -d "$d" ] && rmdir "$d" 2>/dev/null; done
  rmdir "$cg" 2>/dev/null && break
  sleep 1
done
)";

std::once_flag g_once;
std::atomic<int> g_write_fd{-1};

// Off 0-2, so neither end can stand in for a standard stream (with stdin closed, pipe2 hands out 0).
UniqueFd above_stdio(int fd) {
  UniqueFd f(fd);
  if (f.get() > 2) return f;
  return UniqueFd(::fcntl(f.get(), F_DUPFD_CLOEXEC, 3));
}

int start_keeper() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) {
    log::error("[VR-Process] cannot start the process keeper: {}", os_error(errno));
    return -1;
  }
  UniqueFd r = above_stdio(p[0]), w = above_stdio(p[1]);
  if (!r || !w) {
    log::error("[VR-Process] cannot start the process keeper: {}", os_error(errno));
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, r.get(), 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own group: a signal to this process's group (a terminal's Ctrl-C) spares it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char arg0[] = "varnel-keeper", dash_c[] = "-c", path_env[] = "PATH=/usr/bin:/bin";
  std::string script = kKeeperScript;
  std::string mark = std::string(kTerminalMarkName) + "=" + terminal_mark_prefix();
  char* argv[] = {arg0, dash_c, script.data(), arg0, mark.data(), nullptr};
  char* envp[] = {path_env, nullptr};
  pid_t pid = 0;
  int e = 0;
  (void)start_own_child([&] {
    e = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, envp);
    return e == 0 ? pid : -1;
  });
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    log::error("[VR-Process] cannot start the process keeper: {}", os_error(e));
    return -1;
  }
  // Not watched: it ends after this process. One killed by hand stays a zombie until then.
  return w.release();
}

void send(int fd, char op, pid_t pgid) {
  if (fd < 0 || pgid <= 0) return;
  std::string line = op + std::to_string(pgid) + "\n";  // short: one atomic pipe write
  if (write_nosigpipe(fd, line.data(), line.size()) < 0) {
    static std::once_flag told;
    std::call_once(told, [] { log::error("[VR-Process] the process keeper is gone: {}", os_error(errno)); });
  }
}

}  // namespace

const std::string& terminal_mark_prefix() {
  static const std::string prefix = [] {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      // Unique enough among the processes of one machine when the entropy call fails.
      auto v = static_cast<unsigned long long>(::getpid()) ^ static_cast<unsigned long long>(::time(nullptr)) << 20;
      std::memcpy(bytes, &v, sizeof bytes);
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex + "-";
  }();
  return prefix;
}

int keeper_fd() {
  std::call_once(g_once, [] { g_write_fd.store(start_keeper()); });
  return g_write_fd.load();
}

__attribute__((no_sanitize("address", "undefined"))) void keeper_announce_self(int fd) {
  if (fd < 0) return;
  // Runs in a new child before exec, on the parent's memory: raw system calls only. The
  // child's own copy of the pipe keeps it open until exec, so the line arrives even when
  // the parent dies meanwhile.
  char line[24];
  char digits[16];
  int n = 0;
  for (unsigned long v = static_cast<unsigned long>(::syscall(SYS_getpid)); v && n < 16; v /= 10)
    digits[n++] = char('0' + v % 10);
  int len = 0;
  line[len++] = '+';
  while (n) line[len++] = digits[--n];
  line[len++] = '\n';
  // A keeper that is gone must not kill the child (the kernel's sigaction layout).
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } ign{SIG_IGN, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, SIGPIPE, &ign, nullptr, sizeof(unsigned long));
  long w;
  do w = ::syscall(SYS_write, fd, line, static_cast<std::size_t>(len));
  while (w < 0 && errno == EINTR);
}

void send_keeper(char op, pid_t pgid) { send(g_write_fd.load(), op, pgid); }

void keeper_announce_cgroup(const std::string& dir) {
  const int fd = keeper_fd();
  if (fd < 0 || dir.empty() || dir.front() != '/' || dir.find('\n') != std::string::npos) return;
  const std::string line = "c" + dir + "\n";
  if (write_nosigpipe(fd, line.data(), line.size()) < 0)
    log::error("[VR-Process] the process keeper is gone: {}", os_error(errno));
}

void end_group(pid_t pgid, bool kill_rest) {
  if (pgid <= 0) return;
  if (kill_rest) ::kill(-pgid, SIGKILL);
  send(g_write_fd.load(), '-', pgid);
}

}  // namespace varnel::platform::detail
