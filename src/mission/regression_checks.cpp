/*
 * Stores a workspace's regression checks as one JSON array and updates it by loading the list,
 * changing it in memory and saving it whole. Parsing is all or nothing: one bad entry makes the
 * file broken. Loading treats missing and broken files alike, as an empty list, while saving tells
 * them apart so that a broken file is renamed first.
 */
#include "mission/regression_checks.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "core/json_depth.hpp"
#include "platform/workspace_files.hpp"

namespace varnel::mission {
namespace {

namespace fs = std::filesystem;

enum class Parsed { Ok, Missing, Broken };

// Accepts two forms of a check: an array of strings by position, or an object by key, where
// unknown keys are ignored. On false, `c` may be partly filled and must be dropped.
bool read_check(const json& j, RegressionCheck& c) {
  // Both tables share one order, which is also the meaning of the positions in the array form, so
  // reordering them would misread such files.
  std::string* fields[] = {&c.command, &c.description, &c.added_at, &c.last_passed_at, &c.source_task};
  const char* keys[] = {"command", "description", "added_at", "last_passed_at", "source_task"};
  if (j.is_array()) {
    // Trailing fields may be left out: ["make test", "unit"] sets command and description and
    // leaves the other three empty.
    if (j.empty() || j.size() > 5) return false;
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!j[i].is_string()) return false;
      *fields[i] = j[i].get<std::string>();
    }
    return true;
  }
  if (!j.is_object() || !j.contains("command")) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    auto it = j.find(keys[i]);
    // Files from earlier versions wrote a never-passed check as null.
    if (it == j.end() || (i == 3 && it->is_null())) continue;
    if (!it->is_string()) return false;
    *fields[i] = it->get<std::string>();
  }
  return true;
}

constexpr std::string_view kChecksName = ".varnel/regression_checks.json";

Parsed parse_file(std::string_view workspace, std::vector<RegressionCheck>& out) {
  // Reached without a link: anything else at the name (a link, a folder) is a broken file.
  auto read = platform::read_workspace_file(std::string(workspace), kChecksName);
  std::error_code ec;
  // symlink_status does not follow links, so even a link to nowhere counts as present and gives
  // Broken.
  if (!read || !*read)
    return fs::exists(fs::symlink_status(regression_checks_path(workspace), ec)) ? Parsed::Broken : Parsed::Missing;
  json j = parse_json(**read, false);
  if (!j.is_array()) return Parsed::Broken;
  for (const auto& item : j) {
    RegressionCheck c;
    if (!read_check(item, c)) {
      // Entries already read are dropped too, so a partial list is never taken for the whole file.
      out.clear();
      return Parsed::Broken;
    }
    out.push_back(std::move(c));
  }
  return Parsed::Ok;
}

}  // namespace

std::string regression_checks_path(std::string_view workspace) {
  return fmt::format("{}/.varnel/regression_checks.json", workspace);
}

std::vector<RegressionCheck> load_regression_checks(std::string_view workspace) {
  std::vector<RegressionCheck> out;
  if (parse_file(workspace, out) != Parsed::Ok) out.clear();
  return out;
}

void save_regression_checks(std::string_view workspace, const std::vector<RegressionCheck>& checks) {
  const std::string ws(workspace);
  // A hand-edited file that no longer parses is set aside rather than overwritten.
  std::vector<RegressionCheck> current;
  // Only the parse result matters here; the rename has to come before the write, which would
  // otherwise replace the broken text.
  if (parse_file(workspace, current) == Parsed::Broken)
    (void)platform::rename_workspace_file(ws, kChecksName, std::string(kChecksName) + ".bak");
  ojson arr = ojson::array();
  for (const auto& c : checks)
    arr.push_back({{"command", c.command},
                   {"description", c.description},
                   {"added_at", c.added_at},
                   {"last_passed_at", c.last_passed_at},
                   {"source_task", c.source_task}});
  (void)platform::write_workspace_file(ws, kChecksName, arr.dump(2));
}

std::size_t add_regression_check(std::string_view workspace,
                                 const std::vector<std::pair<std::string, std::string>>& candidates,
                                 std::string_view source_task, std::size_t maximum) {
  auto list = load_regression_checks(workspace);
  const auto date = clock::local_date();
  std::size_t added = 0;
  for (const auto& [command, description] : candidates) {
    const std::string cmd(utf8::trim(command));
    if (cmd.empty()) continue;
    bool present = false;
    // The list already holds candidates added earlier in this call, so repeats among them are
    // skipped too. A known command keeps its old description and date.
    for (const auto& c : list) present = present || c.command == cmd;
    if (present) continue;
    list.push_back({cmd, std::string(utf8::trim(description)), date, "", std::string(source_task)});
    ++added;
  }
  // Nothing new means no write, so a broken file also stays in place.
  if (added == 0) return 0;
  // New checks go to the end, so the oldest are dropped from the front: with 5 checks and a
  // maximum of 3, the first 2 go.
  if (list.size() > maximum)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - maximum));
  save_regression_checks(workspace, list);
  return added;
}

// The command must match the stored text exactly; add_regression_check stores it trimmed.
void mark_regression_check_passed(std::string_view workspace, std::string_view command) {
  auto list = load_regression_checks(workspace);
  const auto date = clock::local_date();
  bool any = false;
  for (auto& c : list)
    if (c.command == command) {
      c.last_passed_at = date;
      any = true;
    }
  if (any) save_regression_checks(workspace, list);
}

}  // namespace varnel::mission
