// The gates a mission waits at for the user within a turn: the Task Tree's approval
// (after a round that presented a plan: the user's word, a choice resolved elsewhere, or
// the time limit) and the workspace question (rebind or stay). Each goes on in the same
// turn with a message telling the model what was decided. Runs on the mission's thread;
// it sees the user only through the database, polled each tick (TurnServices::limits).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/loop_state.hpp"
#include "platform/runtime.hpp"
#include "protocol/turn_outcome.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

inline constexpr std::string_view kTreeApprovedMessage =
    "Task Tree approved. Execute pending execution nodes step by step with tools. Call `complete_node` after each "
    "step. The Task Tree is the authoritative plan — do NOT rewrite task.md or walkthrough files before making file "
    "changes.";

// VR_TREE_APPROVAL_TIMEOUT_SECS: unsigned seconds, a leading "+" allowed; unset, unreadable or 0 give 90.
std::uint64_t tree_approval_timeout_secs();
// The trimmed, lower-cased reply is one of the approval words or holds "start execution".
bool is_approval_reply(std::string_view reply);

// Nothing once approved (executing again, not completed); otherwise the run's outcome: a
// cancel, or the failure "DB" when the database lock is poisoned as the wait begins.
std::optional<protocol::TurnOutcome> run_tree_approval_gate(LoopState& s, const turn::TurnServices& services,
                                                            const platform::CancelToken& cancel);

// What the model is told of the answer `stay` for workspace `workspace`.
std::string workspace_stay_message(std::string_view workspace);
// The workspace question's answer: the user's next message, or `stay` in a headless run,
// which has no one to ask and never widens where it writes. Nothing once answered
// (executing again); otherwise a cancel, or the failure "DB" as the tree's gate gives.
std::optional<protocol::TurnOutcome> run_workspace_question_gate(LoopState& s, const turn::TurnServices& services,
                                                                 const platform::CancelToken& cancel);

}  // namespace varnel::agent
