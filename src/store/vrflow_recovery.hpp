// The flow runs a process left behind: at start-up no runner task is alive, so a run
// still "running" lost its runner when the process ended (killed, crashed). Runs once on
// the freshly opened connection, before any runner starts.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace varnel::store {

class Connection;

// The run whose step was cut off waits on that step (its row failed with this text), so
// Resume runs it again and Skip goes past it.
inline constexpr std::string_view kFlowStepInterrupted =
    "Interrupted: the app stopped while this step was running. Resume runs it again; Skip goes on without it.";
// Stopped between two steps, a run cannot tell whether the next one had begun: it fails.
inline constexpr std::string_view kFlowRunInterrupted =
    "Interrupted: the app stopped between two steps of this run, so where it would go on is not known. Run the flow "
    "again.";

struct RecoveredFlowRuns {
  std::int64_t waiting = 0, failed = 0;
};
// In one transaction: the runs whose newest step row is "running" become "waiting_error"
// at that step, every "running" step row becomes "failed", the other "running" runs
// become "failed"; vars and inputs stay as they were.
Result<RecoveredFlowRuns> recover_interrupted_flow_runs(Connection& conn);

}  // namespace varnel::store
