#include "llm/tool_hook.hpp"

#include <algorithm>
#include <mutex>

namespace varnel::llm {
namespace {

std::mutex hook_factory_mu;

HookFactory& hook_factory_slot() {
  static HookFactory f;
  return f;
}

}  // namespace

void sort_hooks(HookList& hooks) {
  std::stable_sort(hooks.begin(), hooks.end(), [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
}

HookDecision run_hooks(const HookList& hooks, HookPhase phase, const HookContext& ctx) {
  for (const auto& h : hooks) {
    if (!h || h->phase() != phase) continue;
    auto d = h->check(ctx);
    if (d.kind != HookDecision::Kind::Continue) return d;
  }
  return HookDecision::proceed();
}

void set_default_hook_factory(HookFactory factory) {
  std::lock_guard lk(hook_factory_mu);
  hook_factory_slot() = std::move(factory);
}

HookList default_hooks() {
  HookFactory f;
  {
    std::lock_guard lk(hook_factory_mu);
    f = hook_factory_slot();
  }
  return f ? f() : HookList{};
}

}  // namespace varnel::llm
