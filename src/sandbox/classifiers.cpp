/*
 * Classifies texts, paths and recorded changes by plain substring, suffix and field tests, without
 * parsing SQL or code. The report part works differently: ReportLines hands out one line per call,
 * and the section finders drive it while the caller keeps the `started` flag. The lines are views
 * into the report text, so that text must outlive them.
 */
#include "sandbox/classifiers.hpp"

#include <algorithm>

#include "sandbox/text_match.hpp"

namespace varnel::sandbox {
using text::any_of;
using text::any_of_folded;
using text::ascii_lower;
using text::has;
using text::has_folded;

// The content of a write can be a whole file: it is searched as it stands, not lowered.
bool is_destructive_db_operation(std::string_view t) {
  return any_of_folded(t,
                       {"drop table", "drop_all", "drop_database", "drop database", "drop schema", "truncate table"});
}

bool classify_script_write(std::string_view content, std::optional<std::string_view> path) {
  if (path) {
    auto p = ascii_lower(*path);
    // In a Python script that builds Word documents, "truncate" and "table" are ordinary words, so
    // just the full phrases count there. A report.py holding "from docx", "add_table" and
    // "truncate" gives false; the same text without a path gives true.
    if (p.size() >= 3 && p.ends_with(".py") && any_of_folded(content, {"document(", "python-docx", "from docx"}))
      return is_destructive_db_operation(content);
  }
  if (is_destructive_db_operation(content)) return true;
  return has_folded(content, "truncate") && (has_folded(content, "table") || has_folded(content, "database"));
}

bool is_error_line(std::string_view line) {
  return any_of(ascii_lower(line), {"error", "failed", "panic", "fatal", "exception", "traceback"});
}

bool is_code_file_change(const FileChange& c) {
  // Goes by the recorded language, while any_written_source_file goes by the path's suffix, so the
  // two can differ on one change.
  return is_written_kind(c.kind) &&
         (c.language == "py" || c.language == "rust" || c.language == "typescript" || c.language == "javascript");
}

bool is_source_code_path(std::string_view path) {
  if (path.size() < 2) return false;
  for (std::string_view s : {".rs", ".ts", ".tsx", ".js", ".jsx", ".py", ".go", ".java", ".rb", ".php", ".c", ".cpp",
                             ".h", ".vue", ".svelte"})
    if (path.ends_with(s)) return true;
  return false;
}

bool any_written_file_change(std::span<const FileChange> changes) {
  return std::any_of(changes.begin(), changes.end(), [](const auto& c) { return is_written_kind(c.kind); });
}

bool any_written_source_file(std::span<const FileChange> changes) {
  return std::any_of(changes.begin(), changes.end(),
                     [](const auto& c) { return is_written_kind(c.kind) && is_source_code_path(c.path); });
}

std::optional<std::string_view> ReportLines::next() {
  if (done_) return std::nullopt;
  auto at = rest_.find('\n');
  // The rest after the last newline is a line only when it is not empty: "a\n" gives "a" and then
  // ends, "a\n\n" gives "a" and "".
  if (at == std::string_view::npos) {
    done_ = true;
    if (rest_.empty()) return std::nullopt;
    return rest_;
  }
  auto line = rest_.substr(0, at);
  rest_.remove_prefix(at + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

namespace {
// Once started it runs on to the end of the report, through later headings too, so the caller
// decides where the section stops. A missing marker uses up `lines` and leaves `started` false.
std::optional<std::string_view> section_step(ReportLines& lines, bool& started, std::string_view marker) {
  if (started) return lines.next();
  while (auto l = lines.next()) {
    if (has(*l, marker)) {
      started = true;
      return l;
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string_view> find_js_errors_section(ReportLines& l, bool& s) {
  return section_step(l, s, "JS errors (");
}
std::optional<std::string_view> find_network_issues_section(ReportLines& l, bool& s) {
  return section_step(l, s, "Network issues (");
}
std::optional<std::string_view> find_console_errors_section(ReportLines& l, bool& s) {
  return section_step(l, s, "Console warnings/errors (");
}

}  // namespace varnel::sandbox
