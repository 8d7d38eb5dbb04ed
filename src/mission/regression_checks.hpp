// The regression checks of a workspace (.varnel/regression_checks.json): shell commands
// that verified earlier work, re-run by later missions. Every operation reads and
// rewrites the whole file; no lock (calls come from mission turns).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::mission {

struct RegressionCheck {
  std::string command;
  std::string description;
  std::string added_at;
  std::string last_passed_at;
  std::string source_task;
  bool operator==(const RegressionCheck&) const = default;
};

std::string regression_checks_path(std::string_view workspace);
// Empty when the file is missing, unreadable or does not parse.
std::vector<RegressionCheck> load_regression_checks(std::string_view workspace);
// A file that does not parse is kept as .bak before it is replaced.
void save_regression_checks(std::string_view workspace, const std::vector<RegressionCheck>& checks);
std::size_t add_regression_check(std::string_view workspace,
                                 const std::vector<std::pair<std::string, std::string>>& candidates,
                                 std::string_view source_task, std::size_t maximum);
void mark_regression_check_passed(std::string_view workspace, std::string_view command);

}  // namespace varnel::mission
