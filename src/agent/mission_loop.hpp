// run_mission_loop: one run (a turn) of a mission, from start-up to its outcome. It
// iterates one model call at a time, each followed by a tool round or by the handling
// of a reply without tool calls, until the mission completes, pauses for the user, is
// cancelled or fails. Runs on the caller's thread (the mission's task) and must be
// called with the run's token installed as the thread's current token.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "protocol/turn_outcome.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

// How the run ended: completed, cancelled, paused ("AWAITING_FOLLOWUP: …") or failed
// ("LLM stopped after …", "DB Lock failed", or a model or database error passed on
// unchanged, classified as it enters).
protocol::TurnOutcome run_mission_loop(const std::string& task_id, const std::optional<std::string>& workspace,
                                       const std::optional<std::vector<std::string>>& images,
                                       turn::TurnServices& services, const platform::CancelToken& cancel);

}  // namespace varnel::agent
