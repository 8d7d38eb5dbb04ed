// Reading and rewriting the small Markdown files a mission keeps in its workspace
// (ARCHITECTURE.md, the task tracker). Plain functions; the caller holds no lock.
// Internal to the mission folder.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varnel::mission::detail {

enum class FileState { Missing, Unreadable, Text };
struct FileText {
  FileState state = FileState::Missing;
  std::string text;  // the content when state is Text
};
// The file `name` beneath the workspace, reached as platform/workspace_files.hpp resolves
// it; anything else that stands there (a link out or to nothing, a FIFO) is Unreadable.
FileText read_workspace_text(const std::string& workspace, std::string_view name);

// Lines end at "\n" (a "\r" before it goes too); a final "\n" starts no further line.
std::vector<std::string> split_doc_lines(std::string_view text);
std::string join_doc_lines(const std::vector<std::string>& lines);

}  // namespace varnel::mission::detail
