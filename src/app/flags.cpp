/*
 * Turns known command-line flags into environment assignments by looking each argument up in a
 * fixed table, then writes them in order; unknown arguments are skipped.
 */
#include "app/flags.hpp"

#include <cstdlib>
#include <string_view>

namespace varnel::app {
namespace {

struct Flag {
  std::string_view name;
  bool takes_value;
  const char* variable;
  const char* value;  // for a flag without a value
};

constexpr Flag kFlags[] = {
    {"--mode", true, "VR_HEADLESS_MODE", nullptr},
    {"--headless", false, "VR_HEADLESS", "1"},
    {"--workspace", true, "VR_HEADLESS_WORKSPACE", nullptr},
    {"--goal-file", true, "VR_HEADLESS_GOAL_FILE", nullptr},
    {"--timeout-secs", true, "VR_HEADLESS_TIMEOUT_SECS", nullptr},
    {"--auto-approve", false, "VR_HEADLESS_AUTO_APPROVE", "1"},
    {"--no-auto-approve", false, "VR_HEADLESS_AUTO_APPROVE", "0"},
};

}  // namespace

std::vector<std::pair<std::string, std::string>> scan_flags(const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    for (const auto& f : kFlags) {
      // The whole argument must match: "--mode fast" sets the mode, "--mode=fast" sets nothing.
      if (args[i] != f.name) continue;
      if (!f.takes_value) {
        out.emplace_back(f.variable, f.value);
      } else if (i + 1 < args.size()) {
        // The next argument is the value whatever it looks like, another flag included.
        out.emplace_back(f.variable, args[++i]);
      }
      // Needed once a value was taken, since i has moved on: with "--mode --headless" the rest of
      // the table would otherwise match the value as a flag too.
      break;
    }
  }
  return out;
}

void apply_flags(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The final 1 makes the flag replace a value inherited from the environment.
  for (const auto& [var, value] : scan_flags(args)) ::setenv(var.c_str(), value.c_str(), 1);
}

}  // namespace varnel::app
