/*
 * Maintains two Markdown documents in the workspace and tags the repository when a task is done.
 * Each update reads the whole document, edits it as a list of lines and writes it back, stopping
 * before any write if the existing text is unusable. New entries go directly under their heading,
 * so a section runs from newest to oldest and its cap removes the oldest. merge_section does this
 * for rules, pitfalls and notes, and skips what the section already says; the task history is
 * inserted separately. Tagging is independent of the documents and first tries to write the tag
 * without running git.
 */
#include "agent/project_memory.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/loop_support.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "platform/workspace_files.hpp"
#include "mission/architecture_doc.hpp"
#include "sandbox/git_tag.hpp"
#include "sandbox/tool_process.hpp"

namespace varnel::agent {

namespace fs = std::filesystem;

namespace {

// Missing lets the caller start from a template, while Unusable makes it return early, so content
// that could not be read is not overwritten.
enum class Read { Missing, Ok, Unusable };

// The document's text; Unusable when it exists but cannot be read as UTF-8 text, which
// is logged: such a document is left untouched.
// A link at the name that stays inside the workspace reads as its target, which the write
// replaces; one that leads out reads as no document, and the write leaves it as it is.
Read read_document(const std::string& workspace, std::string_view name, std::string& out) {
  auto text = platform::read_workspace_file(workspace, name);
  // A read that succeeds but holds nothing means there is no document. A failed read is different:
  // it falls through to the log line and counts as Unusable.
  if (text && !*text) return Read::Missing;
  if (text) out = std::move(**text);
  if (text && utf8::valid(out)) return Read::Ok;
  log::info("[VR-Memory] ⚠️ {} is not UTF-8 text; left untouched", name);
  return Read::Unusable;
}

std::vector<std::string> doc_lines(const std::string& text) {
  auto lines = split_lines(text);
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  if (text.empty()) lines.clear();
  return lines;
}

bool is_entry(std::string_view line) { return utf8::trim_start(line).starts_with("- "); }
// A "### " line does not match, so subheadings stay inside their section.
bool is_section_end(std::string_view line) { return utf8::trim_start(line).starts_with("## "); }

// Keeps the first `cap` entry lines after `heading` within its section.
void cap_entries(std::vector<std::string>& lines, std::size_t heading, std::size_t cap) {
  std::size_t seen = 0;
  for (std::size_t i = heading + 1; i < lines.size() && !is_section_end(lines[i]);) {
    // Only entry lines are counted; blank lines and prose in the section stay. With a cap of 10
    // the eleventh entry makes seen 11 and is erased. The index then stays put, because the next
    // line has moved into its place.
    if (is_entry(lines[i]) && ++seen > cap) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
}

bool write_document(const std::string& workspace, std::string_view name, const std::string& text, std::string* err) {
  // The project's own document: a link there is the user's, left a link.
  if (platform::write_workspace_file(workspace, name, text, {.at_link = platform::AtLink::Skip})) return true;
  if (err) *err = "could not write " + workspace + "/" + std::string(name);
  return false;
}

std::string strip_breaks(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
  return s;
}

}  // namespace

std::string today_date() { return clock::local_date(); }

// Returns the text unchanged when no item is new. Otherwise the accepted items are placed under
// the heading in the order given, each as one "- " entry, and the section is cut to `cap` entries.
std::string merge_section(const std::string& text, std::string_view section, const std::vector<std::string>& items,
                          std::size_t cap) {
  if (items.empty()) return text;
  auto lines = doc_lines(text);
  const std::string heading_text = "## " + std::string(section);
  std::size_t heading = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (utf8::trim(lines[i]) == heading_text) {
      heading = i;
      break;
    }
  // A missing section is added at the end after a blank line, and heading must then point to the
  // pushed heading line, not to that blank one.
  if (heading == lines.size()) {
    lines.push_back("");
    lines.push_back(heading_text);
    heading = lines.size() - 1;
  }
  std::string current;
  for (std::size_t i = heading; i < lines.size() && (i == heading || !is_section_end(lines[i])); ++i)
    current += (i == heading ? "" : "\n") + lines[i];
  current = utf8::to_lower(current);
  std::vector<std::string> accepted;
  for (const auto& item : items) {
    std::string t(utf8::trim(item));
    if (t.empty()) continue;
    std::string low = utf8::to_lower(t);
    // The test is a case-insensitive substring search over the section. "use tabs" is dropped if
    // "- Use tabs in Makefiles" is there, but the longer sentence is still added when only the
    // shorter one exists.
    if (current.find(low) != std::string::npos) continue;
    // Items of the same batch are checked against each other as well, since current holds only
    // what the document had before.
    if (std::any_of(accepted.begin(), accepted.end(),
                    [&](const std::string& a) { return utf8::to_lower(a).find(low) != std::string::npos; }))
      continue;
    // Leading dashes are removed before the bullet is added, so "- x" and "x" both become "- x".
    auto rest = t.find_first_not_of('-');
    accepted.push_back("- " +
                       std::string(utf8::trim(rest == std::string::npos ? "" : std::string_view(t).substr(rest))));
  }
  if (accepted.empty()) return text;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(heading) + 1, accepted.begin(), accepted.end());
  cap_entries(lines, heading, cap);
  return join_texts(lines, "\n");
}

void update_project_memory(const std::string& workspace, std::string_view goal, std::string_view summary,
                           const std::vector<std::string>& failed_directions, const std::vector<std::string>& rules) {
  std::string content;
  auto state = read_document(workspace, "MEMORY.md", content);
  if (state == Read::Unusable) return;
  // A document holding only white space is treated like a missing one and gets the full template.
  if (state == Read::Missing || utf8::trim(content).empty()) {
    content = std::string(kMemoryTemplate);
  } else {
    // Headings that a user removed are put back at the end; the rest of the document is kept.
    for (const char* h : {"## Conventions & Reusable Rules", "## Pitfalls & Failed Directions", "## Task History"})
      if (content.find(h) == std::string::npos) content = std::string(utf8::trim_end(content)) + "\n\n" + h + "\n";
  }
  std::vector<std::string> clean_rules, pitfalls;
  for (const auto& r : rules)
    if (auto t = cut_chars(utf8::trim(r), 220); !t.empty()) clean_rules.push_back(t);
  for (const auto& f : failed_directions)
    if (auto t = cut_chars(utf8::trim(f), 200); !t.empty()) pitfalls.push_back(t);
  content = merge_section(content, "Conventions & Reusable Rules", clean_rules, 50);
  content = merge_section(content, "Pitfalls & Failed Directions", pitfalls, 40);
  // Line breaks are taken out of goal and summary so that the record stays one line, which
  // cap_entries counts as one entry.
  std::string entry =
      "- [" + today_date() + "] " + strip_breaks(cut_chars(goal, 100)) + " -> " + strip_breaks(cut_chars(summary, 150));
  auto lines = doc_lines(content);
  std::size_t heading = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (utf8::trim(lines[i]) == "## Task History") {
      heading = i;
      break;
    }
  // heading was the old size, so after the push it is the index of the new heading line.
  if (heading == lines.size()) lines.push_back("## Task History");
  // This bypasses the duplicate test of merge_section on purpose of record keeping: the same goal
  // finished twice on one day gives two lines. The cap below keeps the ten newest.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(heading) + 1, entry);
  cap_entries(lines, heading, 10);
  std::string out = join_texts(lines, "\n");
  std::string err;
  if (write_document(workspace, "MEMORY.md", out, &err))
    log::info("[VR-Memory] 📝 Updated MEMORY.md ({} bytes, +{} rules, +{} pitfalls)", out.size(), clean_rules.size(),
              pitfalls.size());
  else
    log::info("[VR-Memory] ⚠️ Failed to update MEMORY.md: {}", err);
}

void update_project_spec(const std::string& workspace, const std::optional<std::string>& note) {
  std::string content;
  auto state = read_document(workspace, "ARCHITECTURE.md", content);
  if (state == Read::Unusable) return;
  if (state == Read::Missing) content = std::string(mission::kArchitectureDocStart);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(workspace, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory iteration has no defined order; sorting keeps the layout text the same from run to
  // run while the folder is unchanged.
  std::sort(names.begin(), names.end());
  std::vector<std::string> layout;
  for (const auto& n : names) {
    if (n.starts_with(".") || n == "dist" || n == "target" || n == "node_modules" || n == "package-lock.json") continue;
    // The link itself is examined, so a symbolic link to a folder is not listed as a folder.
    auto st = fs::symlink_status(fs::path(workspace) / n, ec);
    if (st.type() == fs::file_type::directory)
      layout.push_back("- `/" + n + "/`");
    else if (n == "package.json" || n == "Cargo.toml" || n == "go.mod" || n == "tsconfig.json" ||
             n == "requirements.txt")
      layout.push_back("- `" + n + "`");
  }
  std::string layout_text = layout.empty() ? "*(No top-level directories mapped)*" : join_texts(layout, "\n");
  auto lines = doc_lines(content);
  std::size_t at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("## Layout & Folder Structure") != std::string::npos) {
      at = i;
      break;
    }
  if (at < lines.size()) {
    std::size_t end = at + 1;
    while (end < lines.size() && !lines[end].starts_with("##")) ++end;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, lines.begin() + static_cast<std::ptrdiff_t>(end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, "\n" + layout_text + "\n");
  } else {
    lines.push_back("\n## Layout & Folder Structure\n\n" + layout_text + "\n");
  }
  content = join_texts(lines, "\n");
  // The date is part of the compared text, so the same note is skipped when repeated on one day
  // but added again on another.
  if (note && !utf8::trim(*note).empty())
    content = merge_section(content, "Notable Changes & Decisions",
                            {"- [" + today_date() + "] " + cut_chars(utf8::trim(*note), 280)}, 30);
  (void)write_document(workspace, "ARCHITECTURE.md", content, nullptr);
}

void tag_completed_task(const std::string& workspace, std::string_view task_id, const platform::CancelToken& cancel) {
  std::error_code ec;
  auto st = fs::symlink_status(fs::path(workspace) / ".git", ec);
  // Without a .git entry there is nothing to tag. The entry may also be a file, as in a linked
  // worktree.
  if (ec || !fs::exists(st)) return;
  std::string tag = "vr-done-" + short_task_id(task_id);
  switch (sandbox::tag_head_in_place(workspace, tag)) {
    case sandbox::TagWrite::Written:
    // An existing tag counts as success, so tagging the same task again is harmless to the flow
    // and runs no git command.
    case sandbox::TagWrite::Exists:
      log::info("[VR-Git] 🏷️ Tagged: {}", tag);
      return;
    // Declined ends here without trying git; only AskGit goes on to the command below.
    case sandbox::TagWrite::Declined:
      log::info("[VR-Git] Not tagging {}: the repository's refs/tags is a link out of .git", tag);
      return;
    case sandbox::TagWrite::AskGit:
      break;
  }
  // --no-sign overrides a tag.gpgSign setting, which could otherwise make git ask for a signing
  // key or passphrase during an unattended run.
  auto run = sandbox::run_workspace_git({"tag", "--no-sign", tag}, workspace, std::chrono::seconds(30), cancel);
  if (run && run->success()) {
    log::info("[VR-Git] 🏷️ Tagged: {}", tag);
  } else {
    log::info("[VR-Git] Tagging {} failed: {}", tag, run ? std::string(utf8::trim(run->stderr_text)) : run.error());
  }
}

}  // namespace varnel::agent
