// continue_mission_followup: one turn of a mission that is not running and has no pending
// steps, started by the user's next message. Loads the task's conversation and latest
// checkpoint, builds a fresh prompt and message list for the mission's agent, runs the
// single-loop agent and records the outcome (status, closing note, task-update,
// retrospective). Runs as the mission's turn, on its thread, watching its token.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/followup_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "turn/turn_services.hpp"

namespace varnel::chat {

using History = std::vector<std::pair<std::string, std::string>>;  // (role, content), oldest first

Status continue_mission_followup(turn::TurnServices& services, const std::string& task_id, const std::string& message,
                                 const std::string& workspace, const platform::CancelToken& cancel,
                                 const std::optional<std::vector<std::string>>& images);

// The pieces of the message list, for their own checks.
struct PromptParts {
  std::string agent_name, role, identity, time, workspace, skills, docs, memory, goal_block, repo_map;
  bool ask_mode = false;
};
std::string followup_system_prompt(const PromptParts& p);
std::string followup_goal_block(const std::string& goal, const std::string& original_goal);
// The history as sent: roles mapped, short and status lines left out.
void append_history(protocol::Conversation& messages, const History& history);
protocol::ChatMessage followup_user_message(const std::string& message,
                                            const std::optional<std::vector<std::string>>& images);
bool earlier_work_completed(const History& history);
bool plan_response_expected(const History& history);
// "%Y-%m-%d %H:%M" and the local offset ("+02:00").
std::string local_time_with_offset();

}  // namespace varnel::chat
