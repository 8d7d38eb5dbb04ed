// The scope-drift nudge of a tool round: files read outside the active Task Tree step's
// declared files, with no change made and no evidence gained, pile up in the run's
// off-scope set; at six the model is told once to act instead of browsing, until a round
// with progress starts the count afresh.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "agent/loop_state.hpp"
#include "core/json.hpp"

namespace varnel::agent {

// The declared files of a step's `files_json`: nothing unless it is a non-empty JSON array
// of strings.
std::optional<std::vector<std::string>> declared_step_files(const std::optional<std::string>& files_json);

// The declared files as the nudge names them: ["a", "b"], quotes and backslashes escaped.
std::string declared_files_text(const std::vector<std::string>& files);

// Updates the run's off-scope set from the round's newly read paths; the user message to
// add after the round's tool messages when the nudge is due (logged and noted for the
// user then).
std::optional<protocol::ChatMessage> scope_drift_nudge(LoopState& s, const turn::TurnServices& services,
                                                       const std::vector<std::string>& newly_read, bool progressed);

}  // namespace varnel::agent
