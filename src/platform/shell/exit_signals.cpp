#include "platform/shell/exit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace varnel::platform::shell {

namespace {

// Never destroyed: a signal may come while the process's statics are torn down.
struct Watch {
  std::mutex mu;
  std::function<void()> on_signal;
};
Watch& watch() {
  static auto* w = new Watch;
  return *w;
}

int signal_pipe = -1;  // the write end; only the handler writes it

extern "C" void note_exit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // Full (a burst of signals): one byte waiting already asks the same.
  [[maybe_unused]] auto n = ::write(signal_pipe, &byte, 1);
  errno = saved;
}

void read_signals(int fd) {
  char bytes[64];
  for (;;) {
    const auto n = ::read(fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lk(watch().mu);
    if (watch().on_signal) watch().on_signal();
  }
}

void install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    log::error("[shell] cannot watch SIGINT/SIGTERM/SIGHUP: {}", std::strerror(errno));
    return;
  }
  signal_pipe = fds[1];
  // The reader outlives every owner: it ends with the process.
  std::thread(read_signals, fds[0]).detach();
  struct sigaction sa {};
  sa.sa_handler = note_exit_signal;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // A hangup the run was started to survive (nohup) stays ignored.
    struct sigaction was {};
    if (s == SIGHUP && ::sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

}  // namespace

void watch_exit_signals(std::function<void()> on_signal) {
  {
    std::lock_guard lk(watch().mu);
    watch().on_signal = std::move(on_signal);
  }
  static std::once_flag once;
  std::call_once(once, install);
}

void drop_exit_signal_watch() {
  std::lock_guard lk(watch().mu);
  watch().on_signal = nullptr;
}

}  // namespace varnel::platform::shell
