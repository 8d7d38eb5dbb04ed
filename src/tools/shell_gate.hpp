// Plugin commands and skill scripts are shell commands under another name: each passes
// the SecurityHook's checks and run_shell's permission rule before it runs. Where the
// rule (or the hook) asks for approval, the caller's approval road for this thread is
// asked; without one the command is refused. Any thread.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace varnel::tools {

// True when the user approved `command`; asked with the thread's own waits.
using ShellApproval = std::function<bool(const std::string& command)>;

// Installs the approval road for calls made on this thread while it lives.
class ShellApprovalRoad {
 public:
  explicit ShellApprovalRoad(ShellApproval ask);
  ~ShellApprovalRoad();
  ShellApprovalRoad(const ShellApprovalRoad&) = delete;
  ShellApprovalRoad& operator=(const ShellApprovalRoad&) = delete;

 private:
  ShellApproval ask_;
  const ShellApproval* previous_;
};

// Nothing when `command` may run; else the refusal the call answers with.
Status pass_shell_gate(const std::string& command, const std::optional<std::string>& workspace);

}  // namespace varnel::tools
