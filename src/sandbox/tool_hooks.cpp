#include "sandbox/tool_hooks.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "sandbox/risk_guards.hpp"

namespace varnel::sandbox {
namespace {

class SecurityHook final : public ToolHook {
 public:
  HookPhase phase() const override { return HookPhase::Before; }
  int priority() const override { return 100; }
  HookDecision check(const HookContext& ctx) const override { return security_hook_check(ctx); }
};

class OutputLimitHook final : public ToolHook {
 public:
  HookPhase phase() const override { return HookPhase::After; }
  int priority() const override { return 50; }
  HookDecision check(const HookContext& ctx) const override { return output_limit_check(ctx); }
};

}  // namespace

HookDecision output_limit_check(const HookContext& ctx) {
  if (!ctx.output || ctx.output->size() <= kOutputLimitBytes) return HookDecision::proceed();
  const std::string& out = *ctx.output;
  auto total = utf8::count(out);
  auto head = utf8::take(out, 5000);
  auto tail = utf8::skip(out, total > 2000 ? total - 2000 : 0);
  return HookDecision::replace_output(std::string(head) + "...\n\n[⚠️ OUTPUT TRUNCATED: " + std::to_string(out.size()) +
                                      " chars total, showing first 5000 + last 2000 chars]\n\n..." + std::string(tail));
}

HookList build_hook_list() {
  HookList hooks{std::make_shared<SecurityHook>(), std::make_shared<OutputLimitHook>()};
  std::stable_sort(hooks.begin(), hooks.end(), [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
  return hooks;
}

HookDecision run_hooks(const HookList& hooks, HookPhase phase, const HookContext& ctx) {
  for (const auto& h : hooks) {
    if (h->phase() != phase) continue;
    auto d = h->check(ctx);
    if (d.kind != HookDecision::Kind::Continue) return d;
  }
  return HookDecision::proceed();
}

}  // namespace varnel::sandbox
