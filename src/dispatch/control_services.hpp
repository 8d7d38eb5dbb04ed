// ControlServices: what the dispatch's control tools and completion gate ask of other
// subsystems (the task's sandbox branch, SOP flows). A turn passes its own through
// DispatchDeps, else it gets the sandbox's steps. An empty function means the service
// is not available, and the step that needs it behaves as documented per field.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::dispatch {

struct SandboxCheck {
  bool failed = false;
  std::string output;
};

struct ControlServices {
  // Prepares the task's sandbox branch (empty: no preparation is attempted).
  std::function<Status(const std::string& workspace, const std::string& task_id)> prepare_sandbox;
  // The whole project's build and tests (empty: the careful completion check passes).
  std::function<SandboxCheck(const std::string& workspace)> verify_sandbox;
  // The paths a file-changing call will touch, and the AGENTS.md rules that apply to
  // them (empty: no rules are added).
  std::function<std::vector<std::string>(const std::string& tool, const json& args, const std::string& workspace)>
      tool_call_target_paths;
  std::function<std::string(const std::string& workspace, const std::vector<std::string>& paths)> load_agents_md;
  // Saves a new SOP draft; the saved file's path or the validation errors.
  std::function<Result<std::string>(const json& args, const std::string& workspace)> present_flow;
  // Patches an existing SOP in place; its path or the refusal text.
  std::function<Result<std::string>(const json& args)> update_sop_flow;
  std::function<void(const std::string& task_id, const std::string& path)> log_sop_patched;
  // A run of the flow at `path` with its current definition completed (empty: never).
  std::function<bool(const std::string& path)> flow_passed_test_run;
};

// The sandbox's own steps; no SOP flows.
ControlServices default_control_services();

}  // namespace varnel::dispatch
