// The runner of one flow run: a task in the runtime's background group that walks the
// flow's steps from a start index, records each attempted step, and stops at a wait, a
// failure, a cancel from flow_cancel or the end. The task owns its document and context;
// the services it holds are shared handles, safe from its thread. What it records
// between two tool or model calls shares one commit (RunRecords).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "flow/document.hpp"
#include "flow/flow_tools.hpp"
#include "flow/secret_box.hpp"
#include "flow/step_args.hpp"
#include "flow/step_tool.hpp"
#include "platform/runtime.hpp"
#include "store/db_state.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::flow {

struct FlowRunServices {
  store::DbState db;
  std::shared_ptr<platform::EventBus> bus;  // may be null: no flow-progress
  std::shared_ptr<const SecretProtector> box;
  StepTool tool;
  LlmAsk llm;  // null: llm slots and extractions answer as a failed model call
  // The table the step's tool runs on, whose traits the runner reads (a shell tool's
  // command is quoted, a search's site operators cut); null: no tool's traits are known.
  std::shared_ptr<const protocol::ToolTable> table{};
};

struct RunnerStart {
  VrFlow flow;
  std::string run_id, workspace_key;
  FlowRunContext ctx;
  std::size_t start_step = 0;
};

// The loop itself, on the calling thread: the final status, or the error of a failed
// record write or of the step order. `cancel` is read once before each step.
Result<std::string> run_flow_steps(const FlowRunServices& s, RunnerStart& r, const platform::CancelToken& cancel);
// Registers a fresh token for the run and starts the task; returns at once. At the end
// the task writes "failed" on a runner error and removes its own registration.
void spawn_flow_runner(FlowRunServices s, RunnerStart r);

}  // namespace varnel::flow
