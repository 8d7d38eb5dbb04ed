/*
 * Reads a workspace file as valid UTF-8 text or a state that says why there is none, and turns
 * such text into lines and back. Splitting and joining again loses a final newline and the "\r" of
 * each line end.
 */
#include "mission/workspace_text.hpp"

#include <system_error>

#include "core/utf8.hpp"
#include "platform/workspace_files.hpp"

namespace varnel::mission::detail {

namespace fs = std::filesystem;

FileText read_workspace_text(const std::string& workspace, std::string_view name) {
  auto read = platform::read_workspace_file(workspace, name);
  if (!read) return {FileState::Unreadable, {}};
  if (!*read) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to nothing still counts as present and is
    // Unreadable, as is a failed check.
    const bool none =
        fs::symlink_status(fs::path(workspace) / std::string(name), ec).type() == fs::file_type::not_found;
    return {none ? FileState::Missing : FileState::Unreadable, {}};
  }
  if (!utf8::valid(**read)) return {FileState::Unreadable, {}};
  return {FileState::Text, std::move(**read)};
}

std::vector<std::string> split_doc_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    // "a\r\n\nb" gives "a", "" and "b"; the nl > start test keeps an empty line from looking at
    // the character before it.
    auto end = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string join_doc_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace varnel::mission::detail
