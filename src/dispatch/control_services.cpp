#include "dispatch/control_services.hpp"

#include "sandbox/agents_rules.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox/verification.hpp"

namespace varnel::dispatch {

Status SandboxControlServices::prepare_sandbox(const std::string& ws, const std::string& task) const {
  VR_CHECK(sandbox::prepare_sandbox(ws, task));
  return {};
}

std::optional<SandboxCheck> SandboxControlServices::verify_sandbox(const std::string& ws) const {
  auto v = sandbox::verify_sandbox(ws);
  return SandboxCheck{!v.passed, v.text};
}

std::vector<std::string> SandboxControlServices::tool_call_target_paths(const std::string& tool, const json& args,
                                                                        const std::string& ws) const {
  return sandbox::tool_call_target_paths(tool, args, ws);
}

std::string SandboxControlServices::load_agents_md(const std::string& ws, const std::vector<std::string>& paths) const {
  return sandbox::load_agents_md(ws, paths);
}

std::shared_ptr<const ControlServices> sandbox_control_services() {
  static const auto one = std::make_shared<const SandboxControlServices>();
  return one;
}

}  // namespace varnel::dispatch
