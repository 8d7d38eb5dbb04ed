// The text side of the learning materials: the quiz generation and grading prompts, the
// execution path block, the cleaning and parsing of the model's replies and the test for
// a stored quiz. Pure functions, any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/retrospective_nodes.hpp"
#include "store/task_nodes.hpp"

namespace varnel::learning {

// Two chat messages, system first.
json quiz_generation_prompt(const std::string& goal, const std::string& decisions, const std::string& path);
json quiz_evaluation_prompt(const std::string& question, const std::string& ideal_answer,
                            const std::string& user_answer);
std::string retrospective_path_block(const std::vector<store::TaskNodeRecord>& planned,
                                     const std::vector<store::RetrospectiveNode>& executed);
std::string_view strip_json_fence(std::string_view reply);
// {"quiz_questions": [...]} with at least one question.
// The questions keep the model's own key order.
Result<ojson> parse_learning_materials(const std::string& reply);
// {"correct": bool, "feedback": text}.
Result<json> parse_quiz_evaluation(const std::string& reply);
bool has_quiz_questions(std::string_view stored);
std::optional<std::string_view> json_str_content(const json* message);

}  // namespace varnel::learning
