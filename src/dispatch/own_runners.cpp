// The entries the dispatch runs itself, looked up by entry: each implementing file
// binds its runners; this file only gathers them.
#include <unordered_map>

#include "protocol/arg_record.hpp"
#include "core/json_depth.hpp"
#include "dispatch/round.hpp"
#include "sandbox/risk_guards.hpp"

namespace varnel::dispatch {
namespace {

const std::unordered_map<std::string_view, OwnRunner>& runners() {
  static const auto map = [] {
    std::unordered_map<std::string_view, OwnRunner> m;
    for (const auto& list : {task_tree_runners(), flow_runners(), completion_runners(), delegation_runners()})
      for (auto& [name, runner] : list) m.emplace(name, runner);
    return m;
  }();
  return map;
}

}  // namespace

const OwnRunner* own_runner(const protocol::ToolTable& table, const protocol::ToolEntry* entry) {
  // Only the definition files' entries match: an entry without a handler, a folder's that
  // supplies its definition's handler, or one a folder adds at its catalogue place. A
  // run-time entry runs its own handler, whatever its name or traits.
  if (!entry) return nullptr;
  const bool placed = entry->place.group != protocol::OfferGroup::Runtime;
  if (entry->handler && !placed && !table.definition(entry->name)) return nullptr;
  if (const OwnRunner* page = page_inspection_runner(entry->traits)) return page;
  auto it = runners().find(entry->name);
  return it == runners().end() ? nullptr : &it->second;
}

StepEnds step_ends(const Round& r, const std::vector<protocol::ToolCall>& calls) {
  StepEnds out;
  for (const auto& c : calls) {
    const OwnRunner* own = own_runner(*r.table, r.entry(c.name));
    if (!own || !own->ends_mission_step) continue;
    out.completes = true;
    if (own->reopen_node_arg.empty()) continue;
    // The arguments as the model sent them, read plainly: a text that needs repair names no node.
    auto args = parse_json(c.arguments, false);
    if (args.is_discarded()) args = json::object();
    if (auto id = protocol::defined_arg_view(args, own->reopen_node_arg); !id.empty()) out.reopen.emplace_back(id);
  }
  return out;
}

}  // namespace varnel::dispatch
