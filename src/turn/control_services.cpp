/*
 * Fallbacks that ignore their arguments and touch nothing: preparing succeeds, and the lookups
 * come back empty.
 */
#include "turn/control_services.hpp"

namespace varnel::turn {

Status ControlServices::prepare_sandbox(const std::string&, const std::string&) const { return {}; }

// No value means no check ran, which differs from a SandboxCheck whose `failed` is false.
std::optional<SandboxCheck> ControlServices::verify_sandbox(const std::string&) const { return std::nullopt; }

std::vector<std::string> ControlServices::tool_call_target_paths(const protocol::ToolTraits&, const json&,
                                                                 const std::string&) const {
  return {};
}

std::string ControlServices::load_agents_md(const std::string&, const std::vector<std::string>&) const { return {}; }

}  // namespace varnel::turn
