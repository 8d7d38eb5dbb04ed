// The sandbox's own control steps (branch preparation, the project check, AGENTS.md
// rules) over the least versions of turn::ControlServices; no SOP flows. A turn without
// its own controls gets these. No state; any thread.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "turn/control_services.hpp"

namespace varnel::dispatch {

using turn::ControlServices;
using turn::SandboxCheck;

class SandboxControlServices : public ControlServices {
 public:
  Status prepare_sandbox(const std::string& workspace, const std::string& task_id) const override;
  std::optional<SandboxCheck> verify_sandbox(const std::string& workspace) const override;
  std::vector<std::string> tool_call_target_paths(const std::string& tool, const json& args,
                                                  const std::string& workspace) const override;
  std::string load_agents_md(const std::string& workspace, const std::vector<std::string>& paths) const override;
};

// One shared instance.
std::shared_ptr<const ControlServices> sandbox_control_services();

}  // namespace varnel::dispatch
