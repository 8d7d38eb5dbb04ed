// The loop's bookkeeping around one tool round: failed directions, the circuit-breaker
// tracker, read ranges and information gain, scope drift, read-before-write freezes,
// the per-step history archive and the turn record.
#pragma once
#include <optional>
#include <string>

#include "agent/loop_state.hpp"
#include "core/json.hpp"
#include "protocol/llm_reply.hpp"
#include "protocol/tool_outcome.hpp"
#include "protocol/tool_result.hpp"
#include "protocol/turn_outcome.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

struct RoundVerdict {
  enum Kind { NextIteration, Completed, Outcome } kind = NextIteration;
  protocol::TurnOutcome outcome;  // Outcome
};

// Runs the round for a reply with tool calls; the reply is taken over, so a long call's
// arguments are never copied.
RoundVerdict run_tool_round(LoopState& s, turn::TurnServices& services, protocol::LlmReply reply,
                            const platform::CancelToken& cancel);

// Pieces of the round, exposed for their own checks: they read the round's answers and
// the stages' notes after them, as the dispatch returns them.
bool is_failed_direction(protocol::ToolStatus status, const std::string& content);
void record_failed_directions(std::vector<std::string>& list, const std::vector<protocol::ToolResult>& results,
                              const std::vector<protocol::ChatMessage>& notes);
void update_failure_tracker(FailureTracker& t, const std::vector<protocol::ToolResult>& results,
                            const std::vector<protocol::ChatMessage>& notes,
                            const std::vector<protocol::ToolCall>& calls);

}  // namespace varnel::agent
