// The mission's orchestrating agent: Tovak's own record, whose soul lists the
// specialists of the agents table (the delegation roster) and the skills loaded for
// the goal. Read afresh at the start of every turn; any thread.
#pragma once
#include <string_view>

#include "core/result.hpp"
#include "store/agents.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::mission {

inline constexpr std::string_view kOrchestratorName = "Tovak";

// `skills_block`: the skills context for the goal (empty when none are loaded).
Result<store::AgentRecord> load_mission_agents(const turn::TurnServices& services, std::string_view goal,
                                               std::string_view skills_block = {});

}  // namespace varnel::mission
