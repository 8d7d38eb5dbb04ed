// The loop's side of parallel delegation: after a tool round that started specialists,
// wait for all of them (racing the run's token) and turn each outcome into the answer
// of its delegate_to_agent call, plus the notes that keep the mission going without the
// user. Runs on the mission's thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "dispatch/tool_executor.hpp"
#include "protocol/chat_message.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

struct DelegationAnswers {
  std::vector<protocol::ChatMessage> tool_messages;  // one per delegate_to_agent call, in call order
  std::vector<protocol::ChatMessage> user_messages;  // follow the turn's tool messages
};

// Nothing when the run was cancelled during the wait; the specialists are cancelled then.
std::optional<DelegationAnswers> await_delegations(const turn::TurnServices& services, const std::string& task_id,
                                                   const std::string& workspace, dispatch::ToolRoundOutcome& out,
                                                   const platform::CancelToken& cancel);

// The reason of a "[DELEGATION_FAILED]" result: its first "Reason:" line, else
// "subtask timed out".
std::string delegation_failure_reason(const std::string& result);

}  // namespace varnel::agent
