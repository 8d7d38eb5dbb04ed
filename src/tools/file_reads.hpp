// The process-wide record of the files each task has read, with their modification
// time (whole seconds since the epoch, 0 for unknown) at that moment. The writing tools
// consult it so the model never changes a file it has not read, or one that changed on
// disk since. Scope: the task id, "_default_" when absent or empty. One lock, held for
// each whole operation; in memory only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnel::tools {

using TaskScope = std::optional<std::string>;

void mark_file_read(const TaskScope& task, const std::string& path);
// The same with the time the read's own open saw.
void mark_file_read(const TaskScope& task, const std::string& path, std::uint64_t mtime_secs);
bool was_file_read(const TaskScope& task, const std::string& path);
// The refusal text when the recorded time is known and differs from the file's now.
std::optional<std::string> file_changed_since_read(const TaskScope& task, const std::string& path);
void clear_file_reads(const std::string& task);
// Up to `limit` records of the scope, as (path, line count) of those still readable as
// non-empty UTF-8 text (each opened once and judged by what it is, as read_file does).
std::vector<std::pair<std::string, std::size_t>> file_reads_for_scope(const TaskScope& task, std::size_t limit);

// Lines split at line feeds, a CR before the LF belonging to the break, no line after a
// final LF; an empty text has 0 lines.
std::size_t count_lines(std::string_view text);

}  // namespace varnel::tools
