// resume_pending_steps: works off a task's pending task steps one after another as the
// whole of a mission turn, each in an agent run of its own (a specialist prompt for the
// step, model calls with tool rounds), writing each outcome back to its row. Runs as the
// mission's turn on its thread, watching the turn's token.
#pragma once
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "turn/turn_services.hpp"

namespace varnel::chat {

Status resume_pending_steps(turn::TurnServices& services, const std::string& task_id, const std::string& workspace_dir,
                            const std::string& user_message, const platform::CancelToken& cancel);

struct StepPromptParts {
  std::string name, role, soul_block, skills_block, docs, memory, description, workspace, map_block;
};
std::string step_prompt(const StepPromptParts& p);
// max(max_turns, 50).
std::int64_t step_round_limit(std::int64_t max_turns);

}  // namespace varnel::chat
