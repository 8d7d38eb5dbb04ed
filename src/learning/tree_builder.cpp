/*
 * Turns a task's flat records into a tree of stages and steps and has it rendered as a
 * walkthrough. Operations are sorted into probes and changes, and task rows into choices and plan
 * steps; then operations are matched to steps by file name or node id, and changes that match no
 * step are gathered into "unplanned" nodes. Nodes are appended in display order, with stage and
 * root statuses filled in only after their children are known. Two status lists carry that
 * knowledge: one for the root and outcome, one for the execution stage.
 */
#include "learning/tree_builder.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "learning/walkthrough.hpp"

namespace varnel::learning {

namespace {

using store::RetrospectiveNode;
using Text = std::optional<std::string>;

bool is_file_edit(const protocol::ToolTable& tools, std::string_view tool) {
  return protocol::traits_of(tools, tool).mutates_files;
}

bool marks_step(const protocol::ToolTable& tools, std::string_view tool) {
  return protocol::traits_of(tools, tool).retrospective == protocol::Retrospective::Step;
}

bool runs_shell(const protocol::ToolTable& tools, std::string_view tool) {
  return protocol::traits_of(tools, tool).runs_shell();
}

// The tool of the mission's table that does what `test` asks, in the table's order.
const std::string& tool_where(const protocol::ToolTable& tools,
                              const std::function<bool(const protocol::ToolTraits&)>& test) {
  // Static because a reference is returned: the empty name must outlive the call when no tool
  // passes the test.
  static const std::string none;
  const auto* e = protocol::find_where(tools, test);
  return e ? e->name : none;
}

// An empty list becomes no value rather than "[]". The replace handler swaps invalid UTF-8 for the
// replacement character, where the default handler would throw.
Text json_array_or_none(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  return json(items).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string join(const std::vector<std::string>& items, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// Distinct targets of `ops`, in the order they first appear.
std::vector<std::string> distinct_targets(const std::vector<const RecordedOperation*>& ops) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* op : ops)
    if (auto t = operation_target(*op); t && seen.insert(*t).second) out.push_back(std::move(*t));
  return out;
}

// Collects the nodes in the order they are added, giving each the same creation time and a
// sequence equal to its index. The task id is held by reference, so the string passed in must
// outlive the list.
class NodeList {
 public:
  NodeList(const std::string& task_id, std::string created_at) : task_id_(task_id), at_(std::move(created_at)) {}
  RetrospectiveNode& add(std::string id, Text parent, std::string label, std::string type, std::string status) {
    RetrospectiveNode n;
    n.id = std::move(id);
    n.task_id = task_id_;
    n.parent_id = std::move(parent);
    n.label = std::move(label);
    n.node_type = std::move(type);
    n.status = std::move(status);
    n.sequence = static_cast<std::int32_t>(nodes_.size());
    n.created_at = at_;
    nodes_.push_back(std::move(n));
    return nodes_.back();
  }
  // Nodes are reached again by index: a reference from add() lasts only until the next add.
  RetrospectiveNode& at(std::size_t i) { return nodes_[i]; }
  std::size_t size() const { return nodes_.size(); }
  std::vector<RetrospectiveNode> take() { return std::move(nodes_); }

 private:
  const std::string& task_id_;
  std::string at_;
  std::vector<RetrospectiveNode> nodes_;
};

// A recorded option settles the choice whatever the row's own status says. Without one, "skipped"
// and "completed" are kept and every other status, such as "running", reads as "pending".
std::string choice_status(const TaskNodeRecord& row) {
  if (row.chosen_option && !row.chosen_option->empty()) return "completed";
  if (row.status == "skipped" || row.status == "completed") return row.status;
  return "pending";
}

}  // namespace

// One completed child is enough to complete the stage, even beside pending ones: {"completed",
// "pending"} gives "completed" and {"skipped", "pending"} gives "pending". "skipped" needs every
// child skipped, and an empty list or an unfamiliar status falls through to "pending".
std::string roll_up_status(const std::vector<std::string>& statuses) {
  auto any = [&](std::string_view s) { return std::ranges::find(statuses, s) != statuses.end(); };
  if (any("completed")) return "completed";
  if (any("pending")) return "pending";
  if (!statuses.empty() && std::ranges::all_of(statuses, [](const std::string& s) { return s == "skipped"; }))
    return "skipped";
  return "pending";
}

// Only the root and the outcome are present in every tree; the other stages appear when there are
// records for them. The root must be added first, as its status is set through index 0 at the end.
RetrospectiveTree build_retrospective_tree(const RetrospectiveInput& in) {
  static const protocol::ToolTable none;
  const protocol::ToolTable& tools = in.tools ? *in.tools : none;
  NodeList list(in.task_id, clock::format_local("%Y-%m-%d %H:%M:%S"));
  const std::string short_goal(utf8::take(in.goal, 80));
  // Shared rationale of the root and the outcome: up to 400 of the ledger's trimmed result, or no
  // value when there is no ledger or its result is blank.
  Text excerpt;
  if (in.ledger) {
    std::string_view trimmed = utf8::trim(in.ledger->result);
    if (!trimmed.empty()) excerpt = std::string(utf8::take(trimmed, 400));
  }
  // These lists, like the choices and steps below, hold pointers into `in`, so they are good only
  // while the input stays alive and unchanged. The two tests are separate ifs, so an operation
  // that passes both lands in both lists.
  std::vector<const RecordedOperation*> probes, changes;
  for (const auto& op : in.operations) {
    if (is_recon_tool(op.tool_name, tools)) probes.push_back(&op);
    if (is_change_tool(op.tool_name, tools)) changes.push_back(&op);
  }
  std::vector<const TaskNodeRecord*> choices, steps;
  for (const auto& row : in.task_rows) {
    if (row.node_type == "choice") choices.push_back(&row);
    if (row.node_type == "execution") steps.push_back(&row);
  }
  // root_list takes the statuses of choices and plan steps only. exec_list takes the plan steps
  // first and then the unplanned nodes, an order the stage's status below relies on.
  std::vector<std::string> root_list, exec_list;
  const std::size_t op_count = in.operations.size();

  {
    auto& root = list.add("r_root", std::nullopt, short_goal, "category", "pending");
    root.description = "Mission goal: " + in.goal;
    root.rationale = excerpt;
    root.result = std::to_string(op_count) + " tool calls across " + std::to_string(in.turns) + " turns";
  }

  if (!probes.empty()) {
    auto& stage = list.add("r_explore", "r_root", "Understand before changing", "category", "completed");
    stage.description = "Map the codebase and context first so later edits target the right files.";
    const auto paths = distinct_targets(probes);
    const std::string n = std::to_string(probes.size());
    // This add may reallocate the vector, after which `stage` dangles; its fields have to be set
    // before this line.
    auto& detail = list.add("r_explore_detail", "r_explore", "Understand current state (" + n + " probes)", "execution",
                            "completed");
    detail.description =
        "Understand existing code and data sources before changing anything. Learning focus: why recon first, not "
        "editing immediately.";
    detail.result = paths.empty() ? n + " read-only probes (search / read / API checks)"
                                  : n + " probes across " + std::to_string(paths.size()) +
                                        " relevant paths (full list on file tags below — not the learning focus)";
    detail.files_json = json_array_or_none(paths);
    detail.source_tool = "explore";
  }

  if (!choices.empty()) {
    // The index is kept because the stage's status depends on children added later, when the
    // reference would no longer hold.
    const std::size_t stage_at = list.size();
    auto& stage = list.add("r_decisions", "r_root", "Key decisions", "category", "pending");
    stage.description = "Forks in the plan and the reasoning behind each choice.";
    std::vector<std::string> statuses;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const auto& row = *choices[i];
      auto& node =
          list.add("r_choice_" + std::to_string(i + 1), "r_decisions", row.label, "choice", choice_status(row));
      node.description = row.description;
      node.rationale = row.rationale;
      if (row.chosen_option)
        node.result = "Chose: " + *row.chosen_option;
      else if (node.status == "pending")
        node.result = "Not decided yet";
      // Ties the node to the row it came from, since its own id is only a running number such as
      // "r_choice_2".
      node.maps_to_planned_id = row.id;
      statuses.push_back(node.status);
      root_list.push_back(node.status);
    }
    list.at(stage_at).status = roll_up_status(statuses);
  }

  if (!steps.empty() || !changes.empty()) {
    const std::size_t stage_at = list.size();
    auto& stage = list.add("r_implement", "r_root", "Execute changes", "category", "pending");
    stage.description = "Apply edits and commands that move the workspace toward the goal.";
    // Each side is read once, and an operation finds its steps by file name or node id:
    // a mission's log can hold thousands of operations and its plan hundreds of steps.
    std::unordered_map<std::string, std::vector<std::size_t>> steps_by_name, steps_by_id;
    // A step is listed under each of its file names, and steps that share a name all stay in that
    // entry, so one operation can count towards several steps.
    for (std::size_t si = 0; si < steps.size(); ++si) {
      StepPaths keys = step_paths(*steps[si]);
      for (const auto& name : keys.file_names) steps_by_name[name].push_back(si);
      steps_by_id[keys.id].push_back(si);
    }
    std::vector<std::vector<const RecordedOperation*>> matched_ops(steps.size());
    // Marks, by operation index, the changes that found a step, so that the unplanned pass below
    // leaves them out.
    std::vector<bool> planned(in.operations.size(), false);
    std::vector<std::size_t> hits;
    for (std::size_t oi = 0; oi < in.operations.size(); ++oi) {
      const auto& op = in.operations[oi];
      const bool change = is_change_tool(op.tool_name, tools);
      // Operations that only mark a step go on too: they can show a step as executed, but they are
      // never set as planned nor counted as unplanned work.
      if (!change && !marks_step(tools, op.tool_name)) continue;
      const OperationPaths keys = operation_paths(op);
      hits.clear();
      // An operation without a target name must not be looked up under the empty key; it can still
      // match by node id.
      if (auto it = steps_by_name.find(keys.target_name); !keys.target_name.empty() && it != steps_by_name.end())
        hits.insert(hits.end(), it->second.begin(), it->second.end());
      if (keys.node_id)
        if (auto it = steps_by_id.find(*keys.node_id); it != steps_by_id.end())
          hits.insert(hits.end(), it->second.begin(), it->second.end());
      // The same step can be hit by name and by id, and must receive the operation once. Hits {2,
      // 0, 2} sort to {0, 2, 2} and shrink to {0, 2}; the sort is needed because unique drops only
      // neighbouring repeats.
      std::ranges::sort(hits);
      const auto [first, last] = std::ranges::unique(hits);
      hits.erase(first, last);
      for (std::size_t si : hits) matched_ops[si].push_back(&op);
      if (change && !hits.empty()) planned[oi] = true;
    }
    for (std::size_t si = 0; si < steps.size(); ++si) {
      const TaskNodeRecord* step = steps[si];
      const auto& matched = matched_ops[si];
      auto& node = list.add("r_plan_" + step->id, "r_implement", step->label, "execution", "pending");
      node.description = step->description ? *step->description : "Planned step toward: " + short_goal;
      node.rationale = step->rationale;
      node.files_json = step->files_json;
      node.maps_to_planned_id = step->id;
      // Matches were appended in log order, so this is the tool of the earliest matching
      // operation.
      if (!matched.empty()) node.source_tool = matched.front()->tool_name;
      // A status settled on the plan wins over the log: a skipped step stays skipped even when
      // operations matched it. Matches decide only for steps in some other state.
      if (step->status == "completed" || step->status == "skipped") {
        node.status = step->status;
        node.result = step->result
                          ? *step->result
                          : (step->status == "completed" ? "Marked completed on the plan." : "Skipped on the plan.");
      } else if (!matched.empty()) {
        // Three operations on two targets read "Executed 3 matching tool op(s); files: " and the
        // two names. The count is of operations while the names are distinct, with at most six
        // shown.
        const auto files = distinct_targets(matched);
        node.status = "completed";
        node.result = "Executed " + std::to_string(matched.size()) + " matching tool op(s)" +
                      (files.empty() ? "" : "; files: " + join(files, 6));
      } else {
        node.result = "Not executed (no matching tool ops)";
      }
      exec_list.push_back(node.status);
      root_list.push_back(node.status);
    }

    std::size_t commands = 0, edits = 0;
    std::set<std::string> file_set;
    for (std::size_t oi = 0; oi < in.operations.size(); ++oi) {
      const RecordedOperation* op = &in.operations[oi];
      // What remains are changes no plan step claimed. Those run through a shell are counted as
      // commands and the rest as edits, so an operation is never in both counts.
      if (!is_change_tool(op->tool_name, tools) || planned[oi]) continue;
      if (runs_shell(tools, op->tool_name)) {
        ++commands;
        continue;
      }
      ++edits;
      // An edit enters the file list only if its tool mutates files and a target is known, so
      // there can be edits with no files to name.
      if (is_file_edit(tools, op->tool_name))
        if (auto t = operation_target(*op)) file_set.insert(std::move(*t));
    }
    // Copied from an ordered set, so the names are unique and come in sorted order rather than in
    // the order of editing.
    const std::vector<std::string> files(file_set.begin(), file_set.end());
    if (edits > 0) {
      const std::string e = std::to_string(edits);
      auto& node =
          list.add("r_unplanned_code", "r_implement",
                   edits == 1 ? "Unplanned: apply code changes" : "Unplanned: apply code changes (" + e + " edits)",
                   "execution", "completed");
      node.description =
          "Extra file edits not mapped to a pending plan step. Learn what changed — not a line-by-line "
          "diff log.";
      // With nine files the text names the first six and ends " (+3 more files, 9 total)"; with
      // none it falls back to a general phrase.
      std::string summary = files.empty()       ? "several code files"
                            : files.size() <= 6 ? join(files, 6)
                                                : join(files, 6) + " (+" + std::to_string(files.size() - 6) +
                                                      " more files, " + std::to_string(files.size()) + " total)";
      node.result = e + " edit(s); main files: " + summary;
      node.files_json = json_array_or_none(files);
      node.source_tool = tool_where(tools, [](const auto& t) { return t.creates_files; });
      exec_list.push_back("completed");
    }
    if (commands > 0) {
      const std::string c = std::to_string(commands);
      auto& node = list.add("r_unplanned_shell", "r_implement", "Unplanned: verify & commands (" + c + " runs)",
                            "execution", "completed");
      node.description = "Shell/test commands outside mapped plan steps.";
      node.result = c + " shell-related operation(s)";
      node.source_tool = tool_where(tools, &protocol::ToolTraits::runs_shell);
      exec_list.push_back("completed");
    }
    // With a plan, only its steps decide: the first steps.size() entries are theirs. Two pending
    // steps beside completed unplanned edits leave the stage pending. Without a plan, the
    // unplanned nodes are all there is to go by.
    list.at(stage_at).status = steps.empty()
                                   ? roll_up_status(exec_list)
                                   : roll_up_status(std::vector<std::string>(
                                         exec_list.begin(), exec_list.begin() + std::ptrdiff_t(steps.size())));
  }

  auto any_root = [&](std::string_view s) { return std::ranges::find(root_list, s) != root_list.end(); };
  // The order of the cases matters. With one undecided choice, no plan steps and five operations,
  // the second case gives "completed" before the pending choice is looked at. If every choice and
  // step was skipped, the operation count decides.
  std::string outcome_status = any_root("completed")             ? "completed"
                               : (op_count > 0 && steps.empty()) ? "completed"
                               : any_root("pending")             ? "pending"
                               : op_count > 0                    ? "completed"
                                                                 : "pending";
  auto& outcome = list.add("r_outcome", "r_root", "Outcome", "execution", outcome_status);
  outcome.description = "What was delivered when the mission finished.";
  outcome.rationale = excerpt;
  outcome.result = in.summary;
  outcome.source_tool = tool_where(tools, [](const auto& t) { return t.ends_task; });

  // Set last, when all choices and steps are known. Unplanned work is not in root_list, so it
  // completes the root only when the task has neither choices nor plan steps.
  list.at(0).status = !root_list.empty() ? roll_up_status(root_list) : (op_count > 0 ? "completed" : "pending");

  RetrospectiveTree out;
  // The nodes are moved out before rendering, which reads them from `out`; the list must not be
  // used after this.
  out.nodes = list.take();
  out.walkthrough = render_walkthrough_md(in.goal, in.workspace, in.turns, out.nodes, in.summary, in.ledger);
  return out;
}

}  // namespace varnel::learning
