// Process checks for tests that assert what a run leaves behind.
#pragma once
#include <sys/types.h>

#include <fstream>
#include <string>

namespace varnel::testing {

// Gone, or a zombie waiting for its reaper: either way not running.
inline bool process_gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace varnel::testing
