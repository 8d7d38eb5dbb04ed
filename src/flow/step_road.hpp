// The road of a flow step's tool: the workspace's turn (its table, backend, hooks and
// permission rules, as src/app wires every turn). Nobody can approve a step, so what
// would need approval is refused. Built per command; the tool function it gives shares
// the turn's handles and is called from the run's thread.
#pragma once
#include <memory>

#include "flow/run_steps.hpp"
#include "turn/turn_services.hpp"

namespace varnel::flow {

// `turn` with no tool table: a table of no tools (every name goes to the backend). A
// step records the outcomes as the tools gave them, failures unmarked.
StepTool step_road(const turn::TurnServices& turn);

}  // namespace varnel::flow
