// The entries the dispatch runs itself, looked up by entry: each implementing file
// binds its runners; this file only gathers them.
#include <unordered_map>

#include "dispatch/round.hpp"
#include "sandbox/risk_guards.hpp"
#include "tooldefs/definitions.hpp"
#include "core/json_depth.hpp"

namespace varnel::dispatch {
namespace {

const std::unordered_map<std::string_view, OwnRunner>& runners() {
  static const auto map = [] {
    std::unordered_map<std::string_view, OwnRunner> m;
    for (auto list : {task_tree_runners(), flow_runners(), completion_runners(), delegation_runners()})
      for (auto& [name, runner] : list) m.emplace(name, runner);
    return m;
  }();
  return map;
}

}  // namespace

const OwnRunner* own_runner(const protocol::ToolEntry* entry) {
  // A run-time entry can never take a built-in's name, so only built-in entries match:
  // one without a handler, or a folder's that supplies its definition's handler.
  if (!entry) return nullptr;
  if (entry->handler) {
    const protocol::ToolEntry* defined = tooldefs::builtin(entry->name);
    if (!defined || defined->schema != entry->schema || !(defined->traits == entry->traits)) return nullptr;
  }
  if (const OwnRunner* page = page_inspection_runner(entry->traits)) return page;
  auto it = runners().find(entry->name);
  return it == runners().end() ? nullptr : &it->second;
}

StepEnds step_ends(const Round& r, const std::vector<protocol::ToolCall>& calls) {
  StepEnds out;
  for (const auto& c : calls) {
    const OwnRunner* own = own_runner(r.entry(c.name));
    if (!own || !own->ends_mission_step) continue;
    out.completes = true;
    if (own->reopen_node_arg.empty()) continue;
    // The arguments as the model sent them, read plainly: a text that needs repair names no node.
    auto args = parse_json(c.arguments, false);
    if (args.is_discarded()) args = json::object();
    if (auto id = sandbox::arg_text(args, own->reopen_node_arg); !id.empty()) out.reopen.emplace_back(id);
  }
  return out;
}

}  // namespace varnel::dispatch
