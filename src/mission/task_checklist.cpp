/*
 * Ticks the tracker lines that mention a finished node. The file is read whole, each line goes
 * through the id search and the marker replacement, and the joined lines are written back.
 * Matching uses lower-cased copies while the edit is made on the original line, so its case and
 * indentation survive.
 */
#include "mission/task_checklist.hpp"

#include "core/utf8.hpp"
#include "platform/workspace_files.hpp"
#include "mission/workspace_text.hpp"

namespace varnel::mission {

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool id_char(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }

// Node ids are words like "3", "1.2" or "setup-db": a neighbour that is an id
// character, or a dot that joins the match to more of an id ("1" in "1.2"), means the
// occurrence is part of a longer id.
bool whole_token_at(std::string_view s, std::size_t pos, std::size_t len) {
  // With id "1", the text "1.2" is refused because a digit follows the dot, and "2.1" because one
  // precedes it; "1. setup" and a closing "1." are accepted.
  if (pos > 0) {
    char b = s[pos - 1];
    if (id_char(b) || (b == '.' && pos > 1 && ascii_alnum(s[pos - 2]))) return false;
  }
  std::size_t end = pos + len;
  if (end < s.size()) {
    char a = s[end];
    if (id_char(a) || (a == '.' && end + 1 < s.size() && ascii_alnum(s[end + 1]))) return false;
  }
  return true;
}

bool mentions(std::string_view line, std::string_view id) {
  // A refused occurrence does not end the search: in "11 1" the id "1" fails at 0 and 1 and
  // matches at 3.
  for (auto pos = line.find(id); pos != std::string_view::npos; pos = line.find(id, pos + 1))
    if (whole_token_at(line, pos, id.size())) return true;
  return false;
}

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

}  // namespace

std::string mark_checklist_line_done(std::string_view line, std::string_view node_id) {
  std::string id = utf8::to_lower(node_id);
  if (utf8::trim(id).empty()) return std::string(line);
  std::string hay = utf8::to_lower(utf8::trim(line));
  if (!mentions(hay, id)) return std::string(line);
  std::string out(line);
  replace_first(out, "- `[ ]`", "- `[x]`");
  replace_first(out, "- `[/]`", "- `[x]`");
  return out;
}

void mark_task_checklist_done(const std::string& workspace, std::string_view node_id) {
  auto doc = detail::read_workspace_text(workspace, ".varnel/brain/task.md");
  // Leaving here keeps a tracker that could not be read as text from being overwritten.
  if (doc.state != detail::FileState::Text) return;
  auto lines = detail::split_doc_lines(doc.text);
  for (auto& l : lines) l = mark_checklist_line_done(l, node_id);
  (void)platform::write_workspace_file(workspace, ".varnel/brain/task.md", detail::join_doc_lines(lines),
                                       {.durable = true});
}

}  // namespace varnel::mission
