// The state of one mission follow-up: what its entry builds (messages, tools, agent,
// goal), the loop's counters and the records the tool steps fill. Created by
// continue_mission_followup, owned by it for the whole turn on the mission's thread,
// dropped when the turn ends.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "agent/loop_state.hpp"
#include "core/json.hpp"
#include "dispatch/mission_state.hpp"
#include "dispatch/tool_executor.hpp"
#include "protocol/conversation.hpp"
#include "turn/turn_services.hpp"

namespace varnel::chat {

struct FollowupState {
  turn::TurnServices* services = nullptr;
  std::string task_id;
  std::string workspace;
  std::string message;  // the user's follow-up text
  std::string goal;
  std::string original_goal;
  agent::AgentProfile agent;
  bool ask_mode = false;
  std::string model_name = "unknown";
  protocol::Conversation messages;
  json tools = json::array();
  std::uint32_t iteration = 0;
  std::uint32_t no_tool_streak = 0;
  std::uint32_t checkpoint_mark = 0;
  agent::TurnState outcome = agent::TurnState::Executing;
  bool self_finish_pending = false;
  std::optional<std::string> completion_summary;
  // Working memory (the read cache), the artifact graph and the evidence: the tool steps'.
  dispatch::MissionToolState tool_state;
  agent::FailureTracker breaker;  // never filled here; only the hard cap can pause
  dispatch::FailureCounts failure_counts;
  // Context maintenance.
  std::uint32_t compaction_count = 0;
  std::uint32_t usage_percent = 0;
  std::uint64_t total_chars = 0;
  std::uint64_t window_chars = 0;
};

using agent::waits_for_user;

}  // namespace varnel::chat
