/*
 * Puts the sandbox and flow libraries behind the control interface that a turn works through. Each
 * method forwards to a free function and adds what the caller does not hold: the database handle
 * for flow history, or the tool names of the held table for checking a flow. Nothing is cached
 * between calls, and no method changes the two handles, which are fixed at construction. Callers
 * get the object as a shared pointer to const from the factory at the end.
 */
#include "dispatch/control_services.hpp"

#include "flow/library.hpp"
#include "flow/runs.hpp"
#include "flow/sop_update.hpp"
#include "sandbox/agents_rules.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox/verification.hpp"

namespace varnel::dispatch {

Status TurnControls::prepare_sandbox(const std::string& ws, const std::string& task) const {
  VR_CHECK(sandbox::prepare_sandbox(ws, task));
  return {};
}

std::optional<SandboxCheck> TurnControls::verify_sandbox(const std::string& ws) const {
  auto v = sandbox::verify_sandbox(ws);
  // The first field says the check failed, so the verdict is inverted: passed = true becomes false
  // here. The optional is filled even for a pass.
  return SandboxCheck{!v.passed, v.text};
}

std::vector<std::string> TurnControls::tool_call_target_paths(const protocol::ToolTraits& traits, const json& args,
                                                              const std::string& ws) const {
  return sandbox::tool_call_target_paths(traits, args, ws);
}

std::string TurnControls::load_agents_md(const std::string& ws, const std::vector<std::string>& paths) const {
  return sandbox::load_agents_md(ws, paths);
}

// Drafts go to the SOP home's flows folder whatever the mission's workspace.
Result<std::string> TurnControls::present_flow(const json& args, const std::string&) const {
  return flow::present_flow_tool(args, flow::known_tools_of(table_));
}

Result<std::string> TurnControls::update_sop_flow(const json& args) const {
  return flow::update_sop_flow_tool(args, flow::known_tools_of(table_));
}

void TurnControls::log_sop_patched(const std::string& task_id, const std::string& path) const {
  // The flow function takes the path first and the task second, the reverse of this method; both
  // are strings, so the compiler would not notice a swap.
  flow::log_sop_patched(db_, path, task_id);
}

bool TurnControls::flow_passed_test_run(const std::string& path) const { return flow::flow_passed_test_run(db_, path); }

std::shared_ptr<const ControlServices> turn_controls(store::DbState db,
                                                     std::shared_ptr<const protocol::ToolTable> table) {
  return std::make_shared<const TurnControls>(std::move(db), std::move(table));
}

}  // namespace varnel::dispatch
