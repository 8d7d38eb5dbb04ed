/*
 * Reads a goal's wording to decide what must be produced and how the work should run. One scanning
 * loop feeds regex matches, left to right, to the callbacks that find file names, extensions and
 * figures. The kind, mode and requirement decisions combine those scans with plain substring
 * tests, and the order of the tests settles a goal that fits several. The task-tree decision
 * leaves sizing to the goal-wording functions, which call back into the kind and filename tests
 * here.
 */
#include "context/deliverables.hpp"

#include <re2/re2.h>

#include <cstdlib>

#include "context/goal_words.hpp"
#include "context/intent.hpp"
#include "context/keywords.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace varnel::context {

using detail::has_any;
using detail::lower;

namespace {

// The patterns are constants, so a failed compile is a programming error; it ends the process
// rather than letting searches quietly find nothing.
void check_compiled(const RE2& re, const char* name) {
  if (!re.ok()) {
    log::error("{} failed to compile: {}", name, re.error());
    std::abort();
  }
}

const RE2& goal_filename_regex() {
  // Nothing is required after the extension and alternatives are tried in order, so pptx must
  // stand before ppt: otherwise "deck.pptx" would match as "deck.ppt". Directory parts stay in the
  // match.
  static const RE2 re(
      R"((?i)([a-z0-9][a-z0-9_\-./]*\.(?:pptx|ppt|key|xlsx|xls|csv|numbers|docx|doc|pdf|md|txt|html|htm)))");
  check_compiled(re, "goal filename regex");
  return re;
}

const RE2& salient_figure_regex() {
  static const RE2 re(R"((?i)\$\d[\d,]*(?:\.\d+)?[kmb]?|\b\d+(?:\.\d+)?%)");
  check_compiled(re, "salient figure regex");
  return re;
}

// Every match of `re` over `text`, left to right, as (offset, text).
template <class F>
void each_match(const RE2& re, std::string_view text, F f) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    f(start, std::string_view(m.data(), m.size()));
    // An empty match steps on by one, or the loop would find it again forever; at the end of the
    // text that step takes pos past the size and stops the loop.
    pos = start + (m.empty() ? 1 : m.size());
  }
}

bool equal_ascii_ci(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

}  // namespace

std::string_view deliverable_kind_json(DeliverableKind k) {
  switch (k) {
    case DeliverableKind::DocumentFile:
      return R"(["document_file"])";
    case DeliverableKind::CodeChange:
      return R"(["code_change"])";
    case DeliverableKind::ReviewSummary:
      return R"(["review_summary"])";
    case DeliverableKind::None:
      break;
  }
  return "[]";
}

bool goal_names_deliverable_file(std::string_view text) {
  bool found = false;
  each_match(goal_filename_regex(), text, [&](std::size_t, std::string_view) { found = true; });
  return found;
}

std::vector<std::string> goal_deliverable_extensions(std::string_view goal) {
  std::vector<std::string> out;
  each_match(goal_filename_regex(), goal, [&](std::size_t, std::string_view m) {
    // The pattern ends in a dot and a dotless extension, so rfind finds one in each match:
    // "Q1.final.PDF" gives ".pdf".
    auto ext = lower(m.substr(m.rfind('.')));
    for (const auto& e : out)
      if (e == ext) return;
    out.push_back(std::move(ext));
  });
  return out;
}

std::vector<std::vector<std::string>> goal_deliverable_files(std::string_view goal) {
  std::vector<std::vector<std::string>> groups;
  std::size_t prev_end = 0;
  each_match(goal_filename_regex(), goal, [&](std::size_t start, std::string_view m) {
    auto slash = m.rfind('/');
    std::string name(slash == std::string_view::npos ? m : m.substr(slash + 1));
    // The words between two names decide whether they are alternatives: "a.md or b.md, then c.csv"
    // gives {a.md, b.md} and {c.csv}. prev_end moves before the early returns, so a skipped
    // duplicate still bounds the next gap.
    const auto gap = goal.substr(prev_end, start - prev_end);
    prev_end = start + m.size();
    if (!groups.empty() && utf8::count(gap) <= 80) {
      const auto g = lower(gap);
      if (detail::has(g, " or ") || detail::has(g, "或")) {
        auto& last = groups.back();
        for (const auto& n : last)
          if (equal_ascii_ci(n, name)) return;
        last.push_back(std::move(name));
        return;
      }
    }
    for (const auto& grp : groups)
      for (const auto& n : grp)
        if (equal_ascii_ci(n, name)) return;
    groups.push_back({std::move(name)});
  });
  return groups;
}

// The first test that fits wins. "Review the report" is a document because "report" is tested
// before the review words, and "fix issues" is a review because "issues" is tested before the code
// words.
DeliverableKind infer_deliverable_kind(std::string_view goal) {
  if (is_chat_only_request(goal)) return DeliverableKind::None;
  if (goal_names_deliverable_file(goal)) return DeliverableKind::DocumentFile;
  const std::string g = lower(goal);
  if (has_any(g, {"报告", "提纲", "文档", "word", "导出", "撰写", "写完", "report", "outline", "docx", "document",
                  "write a", "write the", "写一篇", "写一份", "生成文档", "生成报告"}))
    return DeliverableKind::DocumentFile;
  if (detail::has_review_word(g)) return DeliverableKind::ReviewSummary;
  if (has_any(g, {"fix", "修复", "implement", "实现", "refactor", "重构", "add feature", "新增", "添加功能", "bug",
                  "migrate", "migration", "build ", "compile"}))
    return DeliverableKind::CodeChange;
  return DeliverableKind::None;
}

// Change words outrank review words: "review and fix the parser" is work, "review the parser" is
// not. Wording with neither counts as work, so an unclear request leans towards action.
bool asks_for_work(std::string_view lowered, std::string_view named_in) {
  if (has_any(lowered, {"fix",      "修复",   "implement", "实现",      "refactor", "重构",    "add feature", "新增",
                        "添加功能", "bug",    "migrate",   "migration", "build ",   "compile", "修改",        "改一下",
                        "改成",     "做一份", "pptx",      "ppt",       "create ",  "write a", "write the"}))
    return true;
  if (goal_names_deliverable_file(named_in)) return true;
  return !detail::has_review_word(lowered);
}

bool needs_agent_mode(std::string_view goal) { return asks_for_work(lower(goal), goal); }

bool needs_task_tree(std::string_view message, std::string_view goal, const protocol::ToolTable& tools) {
  // An explicit request in either text wins, even over a chat-only goal. Otherwise code changes
  // need large scope, so "fix the login bug" gets no tree while "refactor the parser" does.
  const bool asked = wants_task_tree(goal, tools) || wants_task_tree(message, tools);
  if (is_chat_only_request(goal)) return asked;
  if (asked) return true;
  if (infer_deliverable_kind(goal) == DeliverableKind::CodeChange) return is_large_scope_goal(goal, tools);
  return has_complex_goal_keyword(goal, tools);
}

std::vector<std::string> salient_figures(std::string_view text) {
  std::vector<std::string> out;
  each_match(salient_figure_regex(), text, [&](std::size_t, std::string_view m) { out.emplace_back(m); });
  return out;
}

std::string deliverable_requirement_text(std::string_view goal) {
  // Extensions spelled out in the goal replace the default list, so the model is held to the
  // format the user named.
  auto exts = goal_deliverable_extensions(goal);
  if (exts.empty() && infer_deliverable_kind(goal) == DeliverableKind::DocumentFile)
    exts = {".md", ".docx", ".pdf", ".txt", ".doc"};
  if (!exts.empty()) {
    std::string list;
    for (std::size_t i = 0; i < exts.size(); ++i) list += (i ? ", " : "") + exts[i];
    return "Goal requires a deliverable file with extension(s): " + list +
           " in the workspace. Use write_file or run_shell to create it, then call task_complete with the file path in "
           "your summary. Do NOT call task_complete until the file exists on disk.";
  }
  return "Goal requires a deliverable file (.md, .docx, .pdf, or .txt) in the workspace. Use write_file to create it, "
         "then call task_complete with the file path in your summary. Do NOT call task_complete until the file exists "
         "on disk.";
}

bool is_substantive_summary(std::string_view summary) {
  auto t = utf8::trim(summary);
  // Under 100 characters nothing qualifies. From there a line break or list mark is enough; plain
  // prose needs 400 characters or two full-width semicolons, which separate items in Chinese text.
  std::size_t chars = utf8::count(t);
  if (chars < 100) return false;
  for (std::string_view m : {"\n", " - ", "• ", "1.", "1)", "：\n"})
    if (t.find(m) != std::string_view::npos) return true;
  std::size_t semis = 0;
  for (std::size_t p = t.find("；"); p != std::string_view::npos; p = t.find("；", p + 1)) ++semis;
  return chars >= 400 || semis >= 2;
}

}  // namespace varnel::context
