/*
 * Sorts user messages, goals, summaries and commands by substring tests on ASCII-lowered text, and
 * builds short status and reminder texts. Where a phrase could mean several things, exclusions and
 * exact matches come before the broader keyword lists, so the order of the tests is part of each
 * answer. Tests that depend on tools look the tool up by trait in the turn's table, so its name is
 * not fixed here.
 */
#include "context/intent.hpp"

#include <fmt/format.h>

#include <functional>

#include "context/deliverables.hpp"
#include "context/keywords.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace varnel::context {

using detail::has;
using detail::has_any;
using detail::lower;

bool is_chat_only_request(std::string_view text) {
  return has_any(lower(text), {"先聊聊", "不用写文件", "口头", "口头结论", "讨论一下", "chat only", "no file",
                               "don't write", "dont write", "不用生成", "不用保存"});
}

namespace {

// A user who names the tool itself asks for what it does.
bool names_tool(std::string_view lowered, const protocol::ToolTable& tools,
                const std::function<bool(const protocol::ToolTraits&)>& test) {
  // Null when no tool in the table has the trait; the callers then depend on their phrase lists
  // alone.
  const protocol::ToolEntry* e = protocol::find_where(tools, test);
  return e && has(lowered, e->name);
}

}  // namespace

bool wants_task_tree(std::string_view text, const protocol::ToolTable& tools) {
  const std::string t = lower(text);
  return names_tool(t, tools, [](const auto& tr) { return tr.plans_tree; }) ||
         has_any(t, {"task tree", "deconstruct", "decomposition", "plan first", "ask me to choose", "任务树",
                     "任务解析", "拆解", "先规划", "先做计划", "让我选择"});
}

bool declares_no_change(std::string_view summary) {
  return has_any(lower(summary),
                 {"no code change", "no changes needed", "already fixed", "nothing to change", "无需改代码", "无需修改",
                  "已经修好", "无需改动", "只读结论", "read-only", "no file changes"});
}

bool is_destructive_db_operation(std::string_view command) {
  return has_any(lower(command),
                 {"drop table", "drop_all", "drop_database", "drop database", "drop schema", "truncate table"});
}

bool wants_new_sop_flow(std::string_view text, const protocol::ToolTable& tools) {
  // Tested on the raw text, since the marker is upper case and would not survive lowering. It
  // overrides every phrase below.
  if (has(text, "[SOP_HANDOFF]")) return false;
  const std::string t = lower(text);
  if (names_tool(t, tools, [](const auto& tr) { return tr.proposes_flow; }) ||
      has_any(t, {"vrflow", "reusable flow", "save as flow", "save as sop", "save this as sop", "standard operating",
                  "workflow sop", "sop flow", "可复用", "另存为 sop", "另存为流程", "标准作业", "写成 sop", "做成 sop",
                  "做成流程", "保存为流程"}))
    return true;
  // Weaker words need a partner: "save the sop" passes here, while "流程" on its own, as in a
  // request for a flow chart, needs a word for saving or writing on the next line.
  if (has(t, "sop") && has_any(t, {"save", "flow", "流程", "可复用", "写"})) return true;
  if (has_any(t, {"流程", "工作流"})) return has_any(t, {"保存", "另存", "可复用", "sop", "写成", "做成"});
  return false;
}

bool is_clarification_question(std::string_view text) {
  const auto trimmed = utf8::trim(text);
  const auto n = utf8::count(trimmed);
  // Counted in characters rather than bytes, so Chinese and English questions get the same limit;
  // blank text is no question.
  if (n == 0 || n > 80) return false;
  const std::string t = lower(trimmed);
  if (has_any(t, {"修复", "fix", "implement", "deploy", "验证", "run ", "build", "add ", "create", "删除", "update",
                  "write", "改", "做"}))
    return false;
  return !has(t, "检查并");
}

bool classify_followup_message(std::string_view text) {
  const auto trimmed = utf8::trim(text);
  if (trimmed.empty()) return false;
  const std::string t = lower(trimmed);
  // This prefix is longer than 19 characters, so it must be caught before the length test, which
  // would take it for a redirection.
  if (t.starts_with("continue from the last checkpoint")) return false;
  for (std::string_view go : {"y", "go", "ok", "yes", "好", "行", "okay", "start", "retry", "继续", "好的", "开始",
                              "重试", "continue", "start execution"})
    if (t == go) return false;
  // Longer messages are assumed to carry new instructions; shorter ones need a word of refusal or
  // restriction, so "only the API" redirects and "ok, add tests" does not.
  if (utf8::count(trimmed) > 19) return true;
  return has_any(t, {"不要", "别做", "只要", "改成", "不做", "删掉", "don't", "do not", "instead", "only ", "stop ",
                     "不再", "取消"});
}

bool is_review_request(std::string_view text, std::string_view status, std::string_view extra) {
  const std::string st = lower(status);
  if (st == "completed" || st == "idle") return false;
  // A non-blank extra replaces the text altogether; the two are not combined.
  const bool use_extra = !utf8::trim(extra).empty();
  const std::string t = lower(use_extra ? extra : text);
  // The lowered text serves for both arguments because the filename pattern ignores case.
  return asks_for_work(t, t);
}

std::string task_reminder(std::string_view current_goal, std::string_view original_goal) {
  std::string out = fmt::format(
      "[TASK REMINDER] Current task: \"{}\".\nUser revisions override the original scope. Do NOT revive work the "
      "user dropped.\nContinue this task. Do NOT start unrelated work. Do NOT treat MEMORY.md as proof that the "
      "current task is already done.",
      current_goal);
  const auto orig = utf8::trim(original_goal);
  // Both goals are compared trimmed, so a difference in outer whitespace does not add a second
  // copy of the same goal.
  if (!orig.empty() && orig != utf8::trim(current_goal)) out += fmt::format("\n(Originally started as: \"{}\")", orig);
  return out;
}

std::optional<std::string> extract_quoted_path(std::string_view text) { return text_after_until(text, "path '", '\''); }

std::optional<std::string> sop_definition_path(std::string_view text) {
  constexpr std::string_view kHeadings[] = {"SOP definition file (edit only this file):",
                                            "SOP 定义文件（只改这一份）："};
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (auto h : kHeadings) {
      if (!line.starts_with(h)) continue;
      auto rest = utf8::trim(line.substr(h.size()));
      // The first line with a heading settles the result: an empty value ends the search, and
      // later headings are not tried.
      if (rest.empty()) return std::nullopt;
      return std::string(rest);
    }
    // Leaves after the last line, which has no newline; a text ending in a newline gives one empty
    // line first.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::string progress_line(std::uint32_t step, std::int64_t completed, std::int64_t total,
                          const std::optional<std::string>& next_label) {
  // Each part brings its own leading space and full stop, so an absent one leaves no gap. Step 3,
  // 2 of 5 and label "Test" give "Still working — step 3. Plan 2/5. Next: Test."; a total of 0
  // drops the plan part.
  std::string next = next_label && !next_label->empty() ? fmt::format(" Next: {}.", *next_label) : std::string();
  std::string plan = total > 0 ? fmt::format(" Plan {}/{}.{}", completed, total, next) : next;
  return fmt::format("Still working — step {}.{}", step, plan);
}

}  // namespace varnel::context
