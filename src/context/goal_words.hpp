// Goal sizing by wording: large scope, complex goal, and whether the goal asks for a
// named document. Pure functions; any thread.
#pragma once
#include <string_view>

namespace varnel::context {

bool is_large_scope_goal(std::string_view goal);
bool has_complex_goal_keyword(std::string_view goal);
bool names_document_file(std::string_view goal);

}  // namespace varnel::context
