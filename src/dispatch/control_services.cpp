#include "dispatch/control_services.hpp"

#include "sandbox/agents_rules.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox/verification.hpp"

namespace varnel::dispatch {
// The sandbox steps are this process's own; SOP flows come from their subsystem.
ControlServices default_control_services() {
  ControlServices s;
  s.prepare_sandbox = [](const std::string& ws, const std::string& task) -> Status {
    VR_CHECK(sandbox::prepare_sandbox(ws, task));
    return {};
  };
  s.verify_sandbox = [](const std::string& ws) {
    auto v = sandbox::verify_sandbox(ws);
    return SandboxCheck{!v.passed, v.text};
  };
  s.tool_call_target_paths = [](const std::string& tool, const json& args, const std::string& ws) {
    return sandbox::tool_call_target_paths(tool, args, ws);
  };
  s.load_agents_md = [](const std::string& ws, const std::vector<std::string>& paths) {
    return sandbox::load_agents_md(ws, paths);
  };
  return s;
}

}  // namespace varnel::dispatch
