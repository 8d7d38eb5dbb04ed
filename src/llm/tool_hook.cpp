/*
 * Keeps one process-wide hook factory under a mutex and builds a hook list from it on request,
 * empty when none is set.
 */
#include "llm/tool_hook.hpp"

#include <mutex>

namespace varnel::llm {
namespace {

std::mutex hook_factory_mu;

HookFactory& hook_factory_slot() {
  static HookFactory f;
  return f;
}

}  // namespace

void set_default_hook_factory(HookFactory factory) {
  std::lock_guard lk(hook_factory_mu);
  hook_factory_slot() = std::move(factory);
}

HookList default_hooks() {
  HookFactory f;
  {
    // Only the copy is made under the lock, so a slow factory holds up nobody.
    std::lock_guard lk(hook_factory_mu);
    f = hook_factory_slot();
  }
  return f ? f() : HookList{};
}

}  // namespace varnel::llm
