/*
 * Sorts hooks by descending priority and walks those of one phase until one decides something
 * other than Continue; the walk goes in plain list order, so the list must be sorted before it is
 * run.
 */
#include "protocol/tool_hook.hpp"

#include <algorithm>

namespace varnel::protocol {

void sort_hooks(HookList& hooks) {
  std::stable_sort(hooks.begin(), hooks.end(),
                   [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
}

HookDecision run_hooks(const HookList& hooks, HookPhase phase, const HookContext& ctx) {
  for (const auto& h : hooks) {
    if (!h || h->phase() != phase) continue;
    auto d = h->check(ctx);
    if (d.kind != HookDecision::Kind::Continue) return d;
  }
  return HookDecision::proceed();
}

std::string refusal_reason(const HookDecision& decision) {
  return decision.text.empty() ? std::string("BLOCKED") : decision.text;
}

}  // namespace varnel::protocol
