// Keyword tests on the user's wording (goals, follow-up messages, summaries, commands)
// and the small text builders of the same family. Lower-casing is ASCII only and every
// keyword is a plain byte substring; pure functions, any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/tool_entry.hpp"

namespace varnel::context {

bool is_chat_only_request(std::string_view text);
// A text that names the tool of `tools` (the turn's table) that plans a tree asks for one.
bool wants_task_tree(std::string_view text, const protocol::ToolTable& tools);
bool declares_no_change(std::string_view summary);
bool is_destructive_db_operation(std::string_view command);
bool wants_new_sop_flow(std::string_view text, const protocol::ToolTable& tools);
bool is_clarification_question(std::string_view text);
// True when a follow-up message redirects the mission; false for a plain go-ahead.
bool classify_followup_message(std::string_view text);
// True when the wording asks for work to be carried out (vs. a review or a question).
bool is_review_request(std::string_view text, std::string_view status, std::string_view extra);

std::string task_reminder(std::string_view current_goal, std::string_view original_goal);
std::optional<std::string> extract_quoted_path(std::string_view text);
std::optional<std::string> sop_definition_path(std::string_view text);
std::string progress_line(std::uint32_t step, std::int64_t completed, std::int64_t total,
                          const std::optional<std::string>& next_label);

}  // namespace varnel::context
