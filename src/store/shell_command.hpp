// Runs one stored command text through `sh -c` for the tool catalogue: empty standard
// input, both outputs captured, a time limit after which the whole process group is
// killed. Blocks the calling thread; never called with the DbState lock held.
#pragma once
#include <chrono>
#include <string>

namespace varnel::store {

struct ShellOutcome {
  bool started = false;
  std::string start_error;  // the operating system's text when the start failed
  bool timed_out = false;
  int exit_code = -1;
  std::string out;
  std::string err;
};

ShellOutcome run_shell_command(const std::string& command, std::chrono::milliseconds limit);

}  // namespace varnel::store
