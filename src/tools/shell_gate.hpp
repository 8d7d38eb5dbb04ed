// Plugin commands and skill scripts are shell commands under another name: each goes
// the tool road as run_shell would (the SecurityHook's checks and run_shell's permission
// rule) before it runs. Where the rule (or the hook) asks for approval, the call's own
// approver is asked; without one the command is refused. Any thread.
#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::tools {

using protocol::ShellApproval;

// Nothing when `command` may run; else the refusal the call answers with. `approve`
// null: nobody can be asked.
Status pass_shell_gate(const std::string& command, const std::optional<std::string>& workspace,
                       const ShellApproval* approve);

}  // namespace varnel::tools
