// Standard output and error sent to /dev/null while one lives: the program's log lines
// would drown a benchmark's report.
#pragma once
#include <fcntl.h>
#include <unistd.h>

namespace varnel::bench {

struct Quiet {
  Quiet() : out(::dup(1)), err(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Quiet() {
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
  int out, err;
};

}  // namespace varnel::bench
