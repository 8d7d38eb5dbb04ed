#include "turn/control_services.hpp"

namespace varnel::turn {

Status ControlServices::prepare_sandbox(const std::string&, const std::string&) const { return {}; }

std::optional<SandboxCheck> ControlServices::verify_sandbox(const std::string&) const { return std::nullopt; }

std::vector<std::string> ControlServices::tool_call_target_paths(const std::string&, const json&,
                                                                 const std::string&) const {
  return {};
}

std::string ControlServices::load_agents_md(const std::string&, const std::vector<std::string>&) const { return {}; }

Result<std::string> ControlServices::present_flow(const json&, const std::string&) const {
  return fail("SOP flows are not available in this build.");
}

Result<std::string> ControlServices::update_sop_flow(const json&) const {
  return fail("SOP flows are not available in this build.");
}

void ControlServices::log_sop_patched(const std::string&, const std::string&) const {}

bool ControlServices::flow_passed_test_run(const std::string&) const { return false; }

}  // namespace varnel::turn
