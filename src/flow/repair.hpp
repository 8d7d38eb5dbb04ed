// Repair hand-offs of a blocked SOP: one long-lived repair mission per SOP id, kept in
// flow_repair_sessions while its task exists, and the goal text that tells the agent to
// patch that SOP in place. Any thread; the session lookup and write share one lock.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "flow/secret_box.hpp"
#include "protocol/tool_entry.hpp"
#include "store/db_state.hpp"

namespace varnel::flow {

struct FlowRepairSession {
  std::string flow_id, flow_path, task_id, conversation_id;
  std::optional<std::string> last_run_id;
  bool is_new = false;
};
VARNEL_RECORD(FlowRepairSession, field("flow_id", &T::flow_id), field("flow_path", &T::flow_path),
              field("task_id", &T::task_id), field("conversation_id", &T::conversation_id),
              field("last_run_id", &T::last_run_id), field("is_new", &T::is_new))

struct FlowHandoffGoal {
  std::string goal;
  std::optional<std::string> step_id, run_id;
  std::string sop_workspace;
  std::vector<std::string> tools_hint;
};
VARNEL_RECORD(FlowHandoffGoal, field("goal", &T::goal), field("step_id", &T::step_id), field("run_id", &T::run_id),
              field("sop_workspace", &T::sop_workspace), field("tools_hint", &T::tools_hint))

Result<FlowRepairSession> flow_repair_session(const store::DbState& db, const std::string& flow_path);
// `tools`: the workspace turn's table, whose repair hints name the tools the agent is pointed to.
Result<FlowHandoffGoal> flow_handoff_goal(const store::DbState& db, const SecretProtector& box,
                                          const std::string& flow_path, const std::optional<std::string>& run_id,
                                          const std::optional<std::string>& step_id, const protocol::ToolTable& tools);

}  // namespace varnel::flow
