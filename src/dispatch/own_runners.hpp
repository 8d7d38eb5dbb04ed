// The entries the dispatch runs itself (the Control entries, page inspection): each
// implementing file binds a runner to its entries, own_runners.cpp gathers them once and
// the sequential road looks a call's runner up by its entry. Internal to the dispatch
// folder; the bindings never change after the first lookup; the turn's thread.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/tool_call.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::dispatch {

struct Round;
struct DeferredCall;

enum class Step { Next, Stop, Cancelled };
// The runner of an entry the dispatch runs itself (the Control entries, page
// inspection), bound to the entry in the file that implements it.
struct OwnRunner {
  Step (*run)(Round& r, const DeferredCall& c) = nullptr;
  // Control tools act on the mission, not the workspace: they run before the hooks,
  // the guardrails and the operation log.
  bool control = true;
  // A turn that calls it ends a mission step: the sandbox guard follows the turn.
  bool ends_mission_step = false;
  // The argument naming the task node the guard reopens when the sandbox check fails.
  std::string_view reopen_node_arg{};
};
using RunnerBinding = std::pair<std::string_view, OwnRunner>;
std::vector<RunnerBinding> task_tree_runners();   // task_tree_tools.cpp
std::vector<RunnerBinding> flow_runners();        // flow_tools.cpp
std::vector<RunnerBinding> completion_runners();  // completion_gate.cpp
std::vector<RunnerBinding> delegation_runners();  // specialist_runner.cpp
// The runner of the entry whose report is a page's (page_inspection.cpp), bound by that trait.
const OwnRunner* page_inspection_runner(const protocol::ToolTraits& traits);
// The runner bound to an entry of `table` that is one of its definitions (without a
// handler, or supplied one over it); null for every other call.
const OwnRunner* own_runner(const protocol::ToolTable& table, const protocol::ToolEntry* entry);
// What the turn's calls, as received, mean for the end-of-turn guard.
struct StepEnds {
  bool completes = false;           // a call ends a mission step
  std::vector<std::string> reopen;  // the task nodes to reopen on a failed check, in call order
};
StepEnds step_ends(const Round& r, const std::vector<protocol::ToolCall>& calls);

}  // namespace varnel::dispatch
