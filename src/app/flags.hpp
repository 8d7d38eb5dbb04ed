// The command line's only vocabulary: seven flags that set the headless variables in
// the process environment, which is all the rest of the program reads. Runs once, on
// the main thread, before any other thread exists.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace varnel::app {

// (variable, value) in the order the flags appear; `args` includes the program path.
std::vector<std::pair<std::string, std::string>> scan_flags(const std::vector<std::string>& args);
// Sets every assignment of scan_flags in the environment (a later one wins).
void apply_flags(int argc, char** argv);

}  // namespace varnel::app
