// The two tool hooks every client carries: SecurityHook before the call (priority 100)
// and OutputTruncationHook after it (priority 50). Their shape is protocol::ToolHook.
#pragma once
#include <cstddef>

#include "protocol/tool_hook.hpp"

namespace varnel::sandbox {

class SecurityHook final : public protocol::ToolHook {
 public:
  protocol::HookPhase phase() const override { return protocol::HookPhase::Before; }
  int priority() const override { return 100; }
  protocol::HookDecision check(const protocol::HookContext& ctx) const override;
};

class OutputTruncationHook final : public protocol::ToolHook {
 public:
  protocol::HookPhase phase() const override { return protocol::HookPhase::After; }
  int priority() const override { return 50; }
  protocol::HookDecision check(const protocol::HookContext& ctx) const override;
};

// Outputs above this many bytes are cut by the truncation hook.
inline constexpr std::size_t kOutputLimitBytes = 12000;
protocol::HookDecision output_limit_check(const protocol::HookContext& ctx);

// [SecurityHook, OutputTruncationHook], by descending priority; what src/app wires as
// llm's default hook factory.
protocol::HookList build_hook_list();

}  // namespace varnel::sandbox
