// Tool hooks: checks run around every tool call. A list is ordered by descending
// priority; the tool dispatch walks the before-call hooks ahead of a call and the
// after-call hooks on its output, and the first decision other than Continue ends the
// walk. Hooks are shared, stateless objects called without locks from any thread.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace varnel::protocol {

struct ToolTraits;

enum class HookPhase { Before, After };

// The tool call as a hook sees it.
struct HookContext {
  HookPhase phase = HookPhase::Before;
  std::string task_id;
  std::string agent_name;
  std::string goal;
  std::string workspace;  // the call's own workspace; empty: none
  std::optional<std::string> tool_name;
  // The called entry's traits, borrowed like the arguments; null: the call's tool is unknown.
  const ToolTraits* traits = nullptr;
  std::optional<std::string> output;  // absent before the tool runs
  std::optional<std::string> error;
  std::optional<json> arguments;
  // Arguments borrowed from the caller for the length of the check (they may be megabytes).
  const json* borrowed_arguments = nullptr;
  const json* args() const { return arguments ? &*arguments : borrowed_arguments; }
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
// A refusing decision's reason where only the reason is shown; one that gave none reads
// as the bare refusal word.
std::string refusal_reason(const HookDecision& decision);

}  // namespace varnel::protocol
