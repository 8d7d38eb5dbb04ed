/*
 * Sizes a goal from its length and wording, so that a caller can tell a small job from one worth
 * planning. Explicit planning requests and chat-only wording are weighed before length and
 * keywords.
 */
#include "context/goal_words.hpp"

#include "context/deliverables.hpp"
#include "context/intent.hpp"
#include "context/keywords.hpp"
#include "core/utf8.hpp"

namespace varnel::context {

using detail::has_any;
using detail::lower;

bool is_large_scope_goal(std::string_view goal, const protocol::ToolTable& tools) {
  // Tested before the chat-only check, so a goal that asks for a plan counts as large even if it
  // also says "no file".
  if (wants_task_tree(goal, tools)) return true;
  if (is_chat_only_request(goal)) return false;
  if (utf8::count(goal) > 160) return true;
  return has_any(lower(goal), {"全栈",
                               "架构",
                               "重构",
                               "refactor",
                               "migrate",
                               "migration",
                               "整个",
                               "platform",
                               "integration",
                               "integrate",
                               "多个文件",
                               "multi-file",
                               "multi file",
                               "端到端",
                               "e2e",
                               "前后端",
                               "backend + frontend",
                               "backend and frontend",
                               "集成测试",
                               "integration test"});
}

bool has_complex_goal_keyword(std::string_view goal, const protocol::ToolTable& tools) {
  if (is_chat_only_request(goal)) return false;
  // A named document is one piece of work however it is phrased: "create report.md" stops here
  // although "create " is in the list below. A goal that asks for a task tree is not stopped.
  if (names_document_file(goal, tools)) return false;
  if (utf8::count(goal) > 120) return true;
  return has_any(
      lower(goal),
      {"架构",     "重构",      "refactor", "feature",     "实现",      "implement", "整个",        "全栈",
       "migrate",  "migration", "review",   "评审",        "部署",      "platform",  "build ",      "create ",
       "添加功能", "新增",      "backend",  "后端",        "sync",      "improve",   "improvement", "replace",
       "改进",     "替换",      "升级",     "integration", "integrate", "多个",      "multi"});
}

bool names_document_file(std::string_view goal, const protocol::ToolTable& tools) {
  if (wants_task_tree(goal, tools)) return false;
  if (infer_deliverable_kind(goal) != DeliverableKind::DocumentFile) return false;
  // Document wording alone is not enough: "write a report" has the right kind but names no file,
  // so the result is false.
  return goal_names_deliverable_file(goal);
}

}  // namespace varnel::context
