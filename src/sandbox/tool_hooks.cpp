/*
 * Connects the tool hooks to the checks that decide: SecurityHook passes its context to
 * security_hook_check, OutputTruncationHook to output_limit_check, which lets an output through or
 * replaces it by its start and end.
 */
#include "sandbox/tool_hooks.hpp"

#include "core/utf8.hpp"
#include "sandbox/risk_guards.hpp"

namespace varnel::sandbox {

using protocol::HookDecision;

HookDecision SecurityHook::check(const protocol::HookContext& ctx) const { return security_hook_check(ctx); }

HookDecision OutputTruncationHook::check(const protocol::HookContext& ctx) const { return output_limit_check(ctx); }

HookDecision output_limit_check(const protocol::HookContext& ctx) {
  // The limit is in bytes: 12000 still passes, 12001 is cut. A context without output passes too.
  if (!ctx.output || ctx.output->size() <= kOutputLimitBytes) return HookDecision::proceed();
  const std::string& out = *ctx.output;
  auto total = utf8::count(out);
  auto head = utf8::take(out, 5000);
  // The test keeps the unsigned subtraction from wrapping on a shorter text.
  auto tail = utf8::skip(out, total > 2000 ? total - 2000 : 0);
  return HookDecision::replace_output(std::string(head) +
                                      "...\n\n[⚠️ OUTPUT TRUNCATED: " + std::to_string(out.size()) +
                                      " chars total, showing first 5000 + last 2000 chars]\n\n..." + std::string(tail));
}

protocol::HookList build_hook_list() {
  protocol::HookList hooks{std::make_shared<SecurityHook>(), std::make_shared<OutputTruncationHook>()};
  protocol::sort_hooks(hooks);
  return hooks;
}

}  // namespace varnel::sandbox
