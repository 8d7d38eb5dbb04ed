/*
 * Reads patch text into a list of add, update and delete operations, and places a single hunk in a
 * given text. parse_patch walks the lines with one shared index: a header line chooses the kind of
 * section, whose body then runs to the next line starting with "*** ". The first bad section fails
 * the whole patch, so no partial list is returned. apply_hunk leaves its input alone and returns
 * the changed text or the reason it could not place the hunk.
 */
#include "tools/patch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "tools/edit_match.hpp"

namespace varnel::tools {

namespace {

bool all_white(std::string_view s) { return utf8::trim(s).empty(); }

}  // namespace

Result<std::vector<PatchOp>> parse_patch(std::string_view raw) {
  std::string_view text = utf8::trim(raw);
  if (text.empty()) return fail("Empty patch.");
  // The two markers are optional as a pair: a patch with neither is read, one with a single marker
  // is refused as probably cut short.
  bool begin = text.find("*** Begin Patch") != std::string_view::npos;
  bool end = text.find("*** End Patch") != std::string_view::npos;
  if (begin != end) return fail("Patch must include both *** Begin Patch and *** End Patch.");
  auto lines = text_lines(text);
  std::vector<PatchOp> ops;
  std::size_t i = 0;
  // A content line that itself starts with "*** " would end the section; written with its '+'
  // prefix it stays content.
  auto section_over = [&](std::size_t k) { return k >= lines.size() || utf8::trim_end(lines[k]).starts_with("*** "); };
  while (i < lines.size()) {
    std::string_view t = utf8::trim_end(lines[i]);
    ++i;
    if (t == "*** Begin Patch" || t == "*** End Patch") continue;
    if (t.starts_with("*** Add File: ")) {
      std::string path(utf8::trim(t.substr(14)));
      std::vector<std::string_view> content;
      for (; !section_over(i); ++i) {
        std::string_view l = lines[i];
        // One leading space or '+' is stripped, so "+int x;" gives "int x;". A line without a
        // prefix is taken whole, and an empty one stays an empty line.
        if (l.empty())
          content.push_back(l);
        else if (l[0] == ' ' || l[0] == '+')
          content.push_back(l.substr(1));
        else if (l[0] == '-')
          return fail(fmt::format("Add File '{}' cannot contain '-' lines.", path));
        else
          content.push_back(l);
      }
      std::string joined = fmt::format("{}", fmt::join(content, "\n"));
      // The join puts breaks only between lines, so the last one is added here: "a" and "b" become
      // "a\nb\n". A section without content gives an empty file.
      if (!joined.empty() && !joined.ends_with('\n')) joined += '\n';
      ops.emplace_back(PatchAdd{std::move(path), std::move(joined)});
    } else if (t.starts_with("*** Delete File: ")) {
      ops.emplace_back(PatchDelete{std::string(utf8::trim(t.substr(17)))});
    } else if (t.starts_with("*** Update File: ")) {
      std::string path(utf8::trim(t.substr(17)));
      std::vector<Hunk> hunks;
      Hunk cur;
      bool open = false;
      for (; !section_over(i); ++i) {
        std::string_view l = lines[i];
        // Only the "@@" matters; the rest of the line is dropped. The check for an empty hunk
        // keeps the first "@@", or two in a row, from adding a hunk without lines.
        if (utf8::trim_end(l).starts_with("@@")) {
          if (!cur.empty()) hunks.push_back(std::move(cur));
          cur.clear();
          open = true;
          continue;
        }
        open = true;
        if (l.empty())
          cur.push_back({' ', ""});
        else if (l[0] == ' ' || l[0] == '-' || l[0] == '+')
          cur.push_back({l[0] == ' ' ? ' ' : l[0], std::string(l.substr(1))});
        else if (all_white(l))
          cur.push_back({' ', ""});
        else
          cur.push_back({' ', std::string(l)});
      }
      (void)open;
      if (!cur.empty()) hunks.push_back(std::move(cur));
      if (hunks.empty()) return fail(fmt::format("Update File '{}' has no hunks.", path));
      ops.emplace_back(PatchUpdate{std::move(path), std::move(hunks)});
    } else if (t.starts_with("***")) {
      return fail(fmt::format("Unknown patch directive: {}", t));
    }
  }
  return ops;
}

// Context and removed lines form the old text, context and added lines the new one. The lines '
// a', '-b', '+c' turn "a\nb" into "a\nc".
Result<std::string> apply_hunk(std::string_view content, const Hunk& hunk) {
  std::vector<std::string_view> old_lines, new_lines;
  for (const auto& l : hunk) {
    if (l.kind != '+') old_lines.push_back(l.text);
    if (l.kind != '-') new_lines.push_back(l.text);
  }
  std::string new_text = fmt::format("{}", fmt::join(new_lines, "\n"));
  // With only added lines there is nothing to search for, so they go to the end, on a line of
  // their own: "x" plus the added line "y" gives "x\ny\n".
  if (old_lines.empty()) {
    if (new_lines.empty()) return fail("empty hunk");
    std::string out(content);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += new_text;
    if (out.empty() || !out.ends_with('\n')) out += '\n';
    return out;
  }
  std::string old_text = fmt::format("{}", fmt::join(old_lines, "\n"));
  std::size_t first = 0;
  // `first` receives the offset of the match and is used only when there is exactly one.
  std::size_t n = count_occurrences(content, old_text, &first);
  if (n == 0) {
    std::vector<std::string_view> head(old_lines.begin(),
                                       old_lines.begin() + std::min<std::ptrdiff_t>(8, std::ssize(old_lines)));
    return fail(fmt::format("hunk context not found. Preview of expected old text:\n{}", fmt::join(head, "\n")));
  }
  if (n > 1) return fail(fmt::format("hunk matched {} times — add more context lines to make it unique.", n));
  // The joined texts carry no final line break, so the break after the matched lines stays in the
  // part copied behind them.
  return std::string(content.substr(0, first)) + new_text + std::string(content.substr(first + old_text.size()));
}

}  // namespace varnel::tools
