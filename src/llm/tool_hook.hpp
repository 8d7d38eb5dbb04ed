// Tool hooks: checks run around every tool call. A client carries its list ordered by
// descending priority; the tool dispatch walks the before-call hooks ahead of a call
// and the after-call hooks on its output, and the first decision other than Continue
// ends the walk. Hooks are shared, stateless objects called without locks. The hooks
// themselves live with the sandbox; this folder holds only their shape.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace varnel::llm {

enum class HookPhase { Before, After };

// The tool call as a hook sees it.
struct HookContext {
  HookPhase phase = HookPhase::Before;
  std::string task_id;
  std::string agent_name;
  std::string goal;
  std::optional<std::string> tool_name;
  std::optional<std::string> output;  // absent before the tool runs
  std::optional<std::string> error;
  std::optional<json> arguments;
};

struct HookDecision {
  enum class Kind { Continue, Block, Confirm, ReplaceArguments, ReplaceOutput };
  Kind kind = Kind::Continue;
  std::string text;  // Block: the reason; Confirm: the question; ReplaceOutput: the output
  json arguments;    // ReplaceArguments

  static HookDecision proceed() { return {}; }
  static HookDecision block(std::string reason) { return {Kind::Block, std::move(reason), {}}; }
  static HookDecision confirm(std::string question) { return {Kind::Confirm, std::move(question), {}}; }
  static HookDecision replace_output(std::string out) { return {Kind::ReplaceOutput, std::move(out), {}}; }
};

class ToolHook {
 public:
  virtual ~ToolHook() = default;
  virtual HookPhase phase() const = 0;
  virtual int priority() const = 0;  // higher runs first
  virtual HookDecision check(const HookContext& ctx) const = 0;
};

using HookList = std::vector<std::shared_ptr<const ToolHook>>;

// Stable: hooks of equal priority keep their order.
void sort_hooks(HookList& hooks);
// Runs the hooks of `phase` in list order; the first non-Continue decision, else Continue.
HookDecision run_hooks(const HookList& hooks, HookPhase phase, const HookContext& ctx);

// The list new_llm_client gives a client when its caller passes none. The hooks live
// above this folder, so the application wires the factory at start-up; unwired, the
// list is empty.
using HookFactory = std::function<HookList()>;
void set_default_hook_factory(HookFactory factory);
HookList default_hooks();

}  // namespace varnel::llm
