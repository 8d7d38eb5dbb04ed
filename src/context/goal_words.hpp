// Goal sizing by wording: large scope, complex goal, and whether the goal asks for a
// named document. Pure functions; any thread.
#pragma once
#include <string_view>

#include "protocol/tool_entry.hpp"

namespace varnel::context {

// `tools`: the turn's table, whose tool names a goal may name (wants_task_tree).
bool is_large_scope_goal(std::string_view goal, const protocol::ToolTable& tools);
bool has_complex_goal_keyword(std::string_view goal, const protocol::ToolTable& tools);
bool names_document_file(std::string_view goal, const protocol::ToolTable& tools);

}  // namespace varnel::context
