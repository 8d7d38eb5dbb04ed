// Yes/no tests over texts, paths and file changes used by the guards and summaries,
// and the line steps that read a page inspection report's sections. Pure.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/mutation_groups.hpp"

namespace varnel::sandbox {

bool is_destructive_db_operation(std::string_view text);
bool classify_script_write(std::string_view content, std::optional<std::string_view> path);
bool is_error_line(std::string_view line);
bool is_code_file_change(const FileChange& change);
bool is_source_code_path(std::string_view path);
// Any-tests over a turn's changes: a written record / a written source file.
bool any_written_file_change(std::span<const FileChange> changes);
bool any_written_source_file(std::span<const FileChange> changes);

// Line iterator over a report: splits after each "\n" and drops it with a "\r" before it.
class ReportLines {
 public:
  explicit ReportLines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Until `started`, skips lines without the marker and returns (and starts at) the first
// with it; afterwards returns every next line unchanged.
std::optional<std::string_view> find_js_errors_section(ReportLines& lines, bool& started);
std::optional<std::string_view> find_network_issues_section(ReportLines& lines, bool& started);
std::optional<std::string_view> find_console_errors_section(ReportLines& lines, bool& started);

}  // namespace varnel::sandbox
