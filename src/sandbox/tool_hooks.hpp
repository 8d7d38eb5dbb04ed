// The two tool hooks every client carries: SecurityHook before the call (priority 100)
// and OutputTruncationHook after it (priority 50). Their shape is llm::ToolHook.
#pragma once
#include <cstddef>

#include "llm/tool_hook.hpp"

namespace varnel::sandbox {

class SecurityHook final : public llm::ToolHook {
 public:
  llm::HookPhase phase() const override { return llm::HookPhase::Before; }
  int priority() const override { return 100; }
  llm::HookDecision check(const llm::HookContext& ctx) const override;
};

class OutputTruncationHook final : public llm::ToolHook {
 public:
  llm::HookPhase phase() const override { return llm::HookPhase::After; }
  int priority() const override { return 50; }
  llm::HookDecision check(const llm::HookContext& ctx) const override;
};

// Outputs above this many bytes are cut by the truncation hook.
inline constexpr std::size_t kOutputLimitBytes = 12000;
llm::HookDecision output_limit_check(const llm::HookContext& ctx);

// [SecurityHook, OutputTruncationHook], by descending priority; what src/app wires as
// llm's default hook factory.
llm::HookList build_hook_list();

}  // namespace varnel::sandbox
