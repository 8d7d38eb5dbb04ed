// The peak memory one call adds, measured in a forked child that does nothing else, so the
// figure is the call's own and not what earlier iterations left in the allocator.
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace varnel::bench {

inline long max_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// MiB; -1 when the call failed or the child could not report.
inline double peak_added_mib(const std::function<bool()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    long before = max_rss_kb();
    long added = call() ? max_rss_kb() - before : -1;
    (void)!::write(fds[1], &added, sizeof added);
    ::_exit(0);
  }
  ::close(fds[1]);
  long added = -1;
  (void)!::read(fds[0], &added, sizeof added);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return added < 0 ? -1 : static_cast<double>(added) / 1024.0;
}

}  // namespace varnel::bench
