// The road of a flow step's tool: the workspace's turn (its table, hooks and permission
// rules, as src/app wires every turn) over the tools the agent has. Nobody can approve
// a step, so what would need approval is refused. Built per command; the tool function
// it gives shares its handles and is called from the run's thread.
#pragma once
#include <memory>

#include "flow/run_steps.hpp"
#include "turn/turn_services.hpp"

namespace varnel::flow {

// `turn` with no tool table: the built-ins' table; its own backend is not used (a step
// runs the registry's tools, whose texts a run records as they are).
StepTool step_road(const turn::TurnServices& turn);

}  // namespace varnel::flow
