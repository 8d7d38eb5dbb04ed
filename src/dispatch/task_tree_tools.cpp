// The agent's Task Tree tools: a batch of nodes in one of four modes, one dynamic node,
// re-parenting and cluster hubs, and completing a node. Each answers its call once; a
// presented tree or a new decision point ends the turn's queue for the user.
#include <chrono>

#include "context/deliverables.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "mission/task_tree.hpp"
#include "platform/event_catalogue.hpp"
#include "sandbox/task_tree_checks.hpp"
#include "sandbox/text_match.hpp"
#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "mission/task_checklist.hpp"
#include "store/task_node_edits.hpp"
#include "store/task_nodes.hpp"
#include "tools/control_args.hpp"

namespace varnel::dispatch {
namespace {

using mission::DeconstructionMode;

using protocol::read_arg_record;
using tools::CompleteNodeArgs;
using tools::LinkTaskNodesArgs;
using tools::PresentDeconstructionArgs;
using tools::TreeNodeArgs;

// Copies the text, so an absent member stays nullopt while an empty string that was given stays an
// empty string.
std::optional<std::string> text_if(const std::string* s) { return s ? std::optional<std::string>(*s) : std::nullopt; }
// Compact JSON text of a member as given; absent stays absent.
std::optional<std::string> given_display(const protocol::GivenArg& g) {
  return g.value ? std::optional<std::string>(compact(*g.value)) : std::nullopt;
}

using NodeFields = store::TaskNodeFields;

// Turns one node as the model sent it into store fields, for a batch as well as for a single
// dynamic node. It judges nothing: labels, language and parents are checked by the callers.
NodeFields read_node(const json& n) {
  const auto a = read_arg_record<TreeNodeArgs>(n);
  NodeFields f;
  f.id = std::string(text_of(a.id));
  // An empty parent_id leaves parent unset, which is how write_batch recognises a graft node that
  // still has to be hung under the anchor.
  if (auto p = text_of(a.parent_id); !p.empty()) f.parent = std::string(p);
  f.label = std::string(text_of(a.label));
  f.description = text_if(a.description);
  if (a.node_type) f.node_type = *a.node_type;
  // Keeps just the members that fit the type: a choice sent with files loses the files, an
  // execution step sent with choices loses the choices, and another type such as "category" keeps
  // neither.
  if (f.node_type == "choice") {
    f.choices_json = given_display(a.choices);
    f.recommendation = text_if(a.recommendation);
  } else if (f.node_type == "execution") {
    f.files_json = given_display(a.files);
    f.verify_command = text_if(a.verify_command);
  }
  return f;
}

// 2: not an array; 0: fewer than `minimum` nodes or a node without a usable label; 1: fine.
int all_nodes_labelled(const json& nodes, std::size_t minimum) {
  if (!nodes.is_array()) return 2;
  if (nodes.size() < minimum) return 0;
  // One blank label fails the whole batch: labels "A", "  " and "B" give 0, even with a minimum of
  // 2.
  for (const auto& n : nodes)
    if (utf8::trim(text_of(read_arg_record<TreeNodeArgs>(n).label)).empty()) return 0;
  return 1;
}

const char* mode_name(DeconstructionMode m) {
  switch (m) {
    case DeconstructionMode::Bootstrap:
      return "bootstrap";
    case DeconstructionMode::SpawnCluster:
      return "spawn_cluster";
    case DeconstructionMode::Graft:
      return "graft";
    case DeconstructionMode::ReplaceSubtree:
      return "replace_subtree";
  }
  // Reached only by a value outside the four modes. The switch has no default case, so a compiler
  // can warn when a new mode is left out.
  return "bootstrap";
}

// The text for the user, shown as a system message and in the sandbox panel. The model gets a
// shorter sentence naming the mode as its tool answer.
const char* mode_text(DeconstructionMode m) {
  switch (m) {
    case DeconstructionMode::Bootstrap:
      return "📂 **Task Deconstruction Generated**\n\nReview the Task Tree: resolve any **Choice** nodes, then click "
             "**Start execution** (top-right) to approve and run. You can also set preferences on nodes before "
             "proceeding.";
    case DeconstructionMode::SpawnCluster:
      return "📂 **New cluster added to the canvas**\n\nA separate root cluster was spawned (existing clusters kept). "
             "Review it, then continue execution.";
    case DeconstructionMode::Graft:
      return "📂 **Branch grafted onto the active cluster**\n\nNew nodes were attached under the existing tree. Review, "
             "then continue.";
    case DeconstructionMode::ReplaceSubtree:
      return "📂 **Cluster subtree replaced**\n\nOnly the anchored subtree was rebuilt; other clusters on the canvas "
             "were "
             "preserved.";
  }
  return "";
}

// Tells write_batch whether the model already planned the memory step. The id is lowered first, so
// "Archive_Monolithic_Memory" counts too.
bool is_memory_node_id(const std::string& id) {
  auto l = sandbox::text::ascii_lower(id);
  return l == "archive_monolithic_memory" ||
         sandbox::text::any_of(l, {"update_memory", "archive_memory", "monolithic_memory"});
}

void tree_updated(Round& r) { r.host.emit(platform::events::TaskTreeUpdated{r.ctx.task_id}); }

// Ends the turn on a question to the user. stop_queue makes tree_answer return Step::Stop, and
// because stop_code is set beside completed, the executor tells the remaining calls that the
// mission is waiting, not that the task was completed.
void stop_for_user(Round& r) {
  r.out.completed = true;
  r.out.stop_code = RoundStop::TreeAwaitingApproval;
  r.stop_queue = true;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the batch; with `replace` the anchor's subtree goes in the same transaction,
// and a batch that stores no node leaves the old subtree in place.
void write_batch(Round& r, const json& nodes, DeconstructionMode mode, const std::string& anchor) {
  store::TaskNodeBatch batch;
  if (mode == DeconstructionMode::ReplaceSubtree) batch.replace_root = anchor;
  // Bootstrap is accepted only on an empty forest, so it has no earlier numbering to carry on; the
  // other three modes add to nodes that already have sequence numbers.
  batch.continue_sequence = mode != DeconstructionMode::Bootstrap;
  bool memory_node = false;
  for (const auto& n : nodes) {
    auto f = read_node(n);
    // The same rule that present_deconstruction applies to its copy before looking for dangling
    // parents. Keep the two alike, or the tree that was checked is not the tree that gets stored.
    if (mode == DeconstructionMode::Graft && !f.parent) f.parent = anchor;
    if (is_memory_node_id(f.id)) memory_node = true;
    batch.nodes.push_back(std::move(f));
  }
  // Only a first tree gets this closing step, and only if the model did not bring one: a bootstrap
  // of "setup" and "build" gains it, one that already holds the id "archive_monolithic_memory"
  // does not.
  if (mode == DeconstructionMode::Bootstrap && !memory_node) {
    NodeFields m;
    m.id = "archive_monolithic_memory";
    m.label = "Update Project Monolithic Memory";
    m.description =
        "Archive session results and update ARCHITECTURE.md and MEMORY.md to align with the latest project state.";
    m.files_json = "[\"ARCHITECTURE.md\", \"MEMORY.md\"]";
    batch.closing = std::move(m);
  }
  auto g = r.agent.db.lock();
  if (!g) return;
  if (store::write_task_node_batch(g->conn(), r.ctx.task_id, batch) == store::BatchOutcome::KeptOldSubtree)
    log::line("[VR-Tools] replace_subtree stored no node; the old subtree of '" + anchor + "' is kept");
}

// Runs its checks before the first write, so a rejected call leaves the forest as it was: first
// whether the mission wants a tree, then mode against forest, labels, language, and last the
// anchor and the parents. Each refusal tells the model how to call again.
std::string present_deconstruction(Round& r, const DeferredCall& c) {
  if (!context::needs_task_tree(r.ctx.followup_text, r.ctx.goal, *r.table)) {
    r.system("🚫 Blocked unsolicited Task Tree deconstruction.");
    return "REJECTED: Task Tree is opt-in for this mission. Answer directly or continue with tools. Do not bootstrap a "
           "tree for short clarifications. If a forest already exists and the user asked for related/unrelated new "
           "work, use present_deconstruction with mode=graft|spawn_cluster or link_task_nodes — never wipe the canvas.";
  }
  // The node count decides which modes are open: with 0 nodes only bootstrap passes, with 1 or
  // more only spawn_cluster, graft and replace_subtree do.
  std::int64_t forest = 0;
  if (auto g = r.agent.db.lock()) forest = mission::count_task_nodes(g->conn(), r.ctx.task_id);
  static const std::string empty_hint = "Use mode=bootstrap (or omit mode on an empty canvas).";
  static const std::string forest_hint =
      "Forest already has nodes — mode is required: spawn_cluster | graft | replace_subtree. Whole-canvas DELETE is "
      "forbidden.";
  const auto a = read_arg_record<PresentDeconstructionArgs>(c.args);
  std::string mode_arg(utf8::trim(text_of(a.mode)));
  DeconstructionMode mode = DeconstructionMode::Bootstrap;
  // Leaving the mode out means bootstrap, but only on an empty canvas. With 5 nodes stored the
  // same call is refused, since nothing in it says whether to add to them or replace some.
  if (mode_arg.empty()) {
    if (forest > 0) return "REJECTED: missing or invalid mode. " + forest_hint;
  } else if (auto m = mission::parse_deconstruction_mode(mode_arg)) {
    mode = *m;
  } else {
    return "REJECTED: missing or invalid mode. " + (forest == 0 ? empty_hint : forest_hint);
  }
  if (forest == 0 && mode != DeconstructionMode::Bootstrap)
    return "REJECTED: forest is empty — use mode=bootstrap for the first tree.";
  if (forest > 0 && mode == DeconstructionMode::Bootstrap)
    return "REJECTED: mode=bootstrap only allowed on an empty forest. Use spawn_cluster (new root cluster), graft (add "
           "under an existing node), or replace_subtree (rebuild one cluster under anchor_id).";
  // Absent nodes become a JSON null, for which all_nodes_labelled returns 2, so the call is
  // refused below instead of being iterated.
  const json nodes = a.nodes ? *a.nodes : json();
  // A graft may bring a single node because it joins an existing tree; a new tree, a new cluster
  // or a rebuilt subtree needs at least 2.
  std::size_t minimum = mode == DeconstructionMode::Graft ? 1 : 2;
  if (all_nodes_labelled(nodes, minimum) != 1)
    return "REJECTED: this deconstruction is empty or placeholder-level. Need at least " + std::to_string(minimum) +
           " node(s) with meaningful English labels. Re-read the goal, then call present_deconstruction again with a "
           "proper mode.";
  if (mission::tree_has_cjk_text(nodes))
    return "REJECTED: Task Tree UI text must be English. Rewrite ALL labels, choice questions, and option names in "
           "English (you may keep the user's Chinese goal as context only), then call present_deconstruction again.";
  // Trimmed once here, so " n1 " finds the node "n1", and the same value goes on to write_batch.
  // Bootstrap and spawn_cluster do not use it.
  std::string anchor(utf8::trim(text_of(a.anchor_id)));
  bool anchored = mode == DeconstructionMode::Graft || mode == DeconstructionMode::ReplaceSubtree;
  if (anchored && anchor.empty())
    return std::string("REJECTED: mode=") + mode_name(mode) +
           " requires anchor_id (existing node to graft under or subtree root to replace).";
  // One root is enough. Without it the batch would hang wholly under other nodes, which is what
  // graft is for.
  if (mode == DeconstructionMode::SpawnCluster) {
    std::size_t pos = 0;
    if (!sandbox::next_root_node(nodes, pos))
      return "REJECTED: spawn_cluster requires at least one new root with parent_id null.";
  } else if (mode == DeconstructionMode::Graft) {
    if (!sandbox::task_node_exists(r.agent.db, r.ctx.task_id, anchor))
      return "REJECTED: graft anchor_id '" + anchor + "' not found in this mission's forest.";
    // Parentless nodes hang under the anchor, so only named parents can dangle.
    json attached = nodes;
    // Fills in a copy, as write_batch gets the nodes as sent and sets the parents itself. The
    // is_object test matters because assigning a key to a JSON string or number throws.
    for (auto& n : attached)
      if (n.is_object() && text_of(read_arg_record<TreeNodeArgs>(n).parent_id).empty()) n["parent_id"] = anchor;
    std::size_t pos = 0;
    if (sandbox::next_dangling_parent_ref(attached, pos, anchor, r.agent.db, r.ctx.task_id))
      return "REJECTED: graft nodes must attach under existing forest (use parent_id=" + anchor +
             " or another existing/new id in this batch). New free roots belong in spawn_cluster.";
  } else if (mode == DeconstructionMode::ReplaceSubtree) {
    if (!sandbox::task_node_exists(r.agent.db, r.ctx.task_id, anchor))
      return "REJECTED: replace_subtree anchor_id '" + anchor + "' not found.";
  }
  // The first change to the forest; from here on the call is no longer refused.
  write_batch(r, nodes, mode, anchor);
  std::string text = mode_text(mode);
  r.system(text);
  emit_sandbox_focus(r, "artifact", "📋 Task Deconstruction", text, std::nullopt);
  // Activation follows the write so that a node of the new batch can be picked, and the update
  // event comes after both, so a view that reloads on it finds the node already active.
  if (auto g = r.agent.db.lock()) store::activate_next_pending_node(g->conn(), r.ctx.task_id);
  tree_updated(r);
  stop_for_user(r);
  return std::string("Deconstruction written with mode=") + mode_name(mode) + ". Waiting for approval.";
}

// Adds one node while the tree is being worked on. An execution step lets the queue go on; a
// choice ends the turn, because the work depends on the user's pick.
std::string add_deconstruction_node(Round& r, const DeferredCall& c) {
  auto f = read_node(c.args);
  const auto given = read_arg_record<TreeNodeArgs>(c.args).choices.value;
  // The language check takes an array of nodes, so the single node is wrapped in one. It gets the
  // choices as sent, not f.choices_json, which read_node leaves unset for a node that is not a
  // choice.
  json probe = json::array({json{{"label", f.label}, {"choices", given ? *given : json()}}});
  if (mission::tree_has_cjk_text(probe))
    return "REJECTED: Task Tree UI text must be English. Rewrite label / choice question / option names in English, "
           "then call add_deconstruction_node again.";
  bool stored = false;
  // A node without an id is not offered to the store and falls through to the failure answer
  // below.
  if (!f.id.empty()) {
    if (auto g = r.agent.db.lock()) {
      stored = store::append_task_node(g->conn(), r.ctx.task_id, f);
    }
  }
  tree_updated(r);
  if (!stored) return "Failed to insert dynamic node " + f.id + ". It might already exist.";
  if (f.node_type != "choice") return "Dynamic execution step " + f.id + " added to the tree. Continuing.";
  std::string msg = "🤔 **New decision point: " + f.label +
                    "**\n\nThe agent hit a branch during execution and added a Choice node. Pick an option in the "
                    "explosion diagram, then reply to continue.";
  r.system(msg);
  emit_sandbox_focus(r, "clarification", "🤔 New Decision Point: " + f.label, msg, std::nullopt);
  stop_for_user(r);
  return "Dynamic choice node " + f.id + " added. Executor waiting for user choice.";
}

// Has two forms: move one node under another, or create a hub and hang several nodes under it. The
// hub form wins when both are given completely.
std::string link_task_nodes(Round& r, const DeferredCall& c) {
  const auto a = read_arg_record<LinkTaskNodesArgs>(c.args);
  std::string child(utf8::trim(text_of(a.child_id)));
  std::string parent(utf8::trim(text_of(a.new_parent_id)));
  std::string hub_label(utf8::trim(text_of(a.hub_label)));
  std::vector<std::string> hub_children;
  // Blank and non-string entries are dropped before counting, so ["a", " ", 3] leaves one child
  // and does not make a hub.
  if (a.hub_children && a.hub_children->is_array())
    for (const auto& v : *a.hub_children)
      if (v.is_string())
        if (auto t = utf8::trim(v.get_ref<const std::string&>()); !t.empty()) hub_children.emplace_back(t);
  // With hub_label "API" and children a and b this is a hub. With only a, the call needs child_id
  // and new_parent_id or it is refused.
  bool hub = !hub_label.empty() && hub_children.size() >= 2;
  if (!hub && (child.empty() || parent.empty()))
    return "REJECTED: provide child_id + new_parent_id, or hub_label + hub_children (>=2 existing node ids).";
  std::string text;
  {
    // The guard is held from the existence checks through the last update, so no other user of
    // this lock can change the forest in between. The enclosing block releases it before the event
    // and the message go out.
    auto g = r.agent.db.lock();
    if (!g) return "REJECTED: database locked.";
    auto& conn = g->conn();
    const auto& task = r.ctx.task_id;
    auto set_parent = [&](const std::string& node, const std::string& to) {
      return store::set_task_node_parent(conn, task, node, to);
    };
    if (hub) {
      // Collects the unknown ids instead of stopping at the first, so one refusal names them
      // together, and does so before the hub is created.
      std::vector<std::string> missing;
      for (const auto& h : hub_children)
        if (!mission::task_node_exists(conn, task, h)) missing.push_back(h);
      if (!missing.empty()) return "REJECTED: hub_children not found in this forest: " + join_texts(missing, ", ");
      // The id comes from the clock, such as hub_1700000000000, so the model learns it from the
      // answer text.
      std::string hub_id = "hub_" + std::to_string(now_ms());
      NodeFields h;
      h.id = hub_id;
      h.label = hub_label;
      h.description = "Bridge hub linking previously separate clusters";
      h.node_type = "category";
      // The hub is stored before its children move, so that they have an existing parent to point
      // to. Its sequence falls back to 0 when no next number is available.
      if (!store::insert_task_node(conn, task, h, mission::next_task_node_sequence(conn, task).value_or(0)))
        return "REJECTED: failed to create hub node.";
      std::size_t attached = 0;
      // A child that would close a cycle or fails to update is skipped while the others still
      // move: with 3 children and 1 skipped, the answer reports 2 attached.
      for (const auto& ch : hub_children)
        if (!mission::reparent_creates_cycle(conn, task, ch, hub_id) && set_parent(ch, hub_id)) ++attached;
      if (attached == 0) return "REJECTED: could not attach any hub_children (cycle or update failure).";
      text = "Created hub '" + hub_label + "' (" + hub_id + ") and attached " + std::to_string(attached) +
             " cluster root(s).";
    } else {
      if (!mission::task_node_exists(conn, task, child) || !mission::task_node_exists(conn, task, parent))
        return "REJECTED: child_id and new_parent_id must both exist in this mission's forest.";
      // If b already hangs under a, moving a under b would leave the two pointing at each other,
      // cut off from any root.
      if (mission::reparent_creates_cycle(conn, task, child, parent))
        return "REJECTED: that reparent would create a cycle in the Task Tree.";
      if (!set_parent(child, parent)) return "REJECTED: failed to update parent_id.";
      text = "Linked '" + child + "' under '" + parent + "' (clusters bridged).";
    }
  }
  tree_updated(r);
  r.system("🔗 **Clusters linked**\n\n" + text);
  return text;
}

// Completes the node in the database first and lets the rest follow only on success: the next
// pending node, the workspace checklist and the round's completed_node. An unknown id therefore
// changes none of them.
std::string complete_node(Round& r, const DeferredCall& c) {
  auto a = read_arg_record<CompleteNodeArgs>(c.args);
  std::string node(text_of(a.node_id));
  // A call without a result still completes the node, with "Done" stored as its result.
  std::string result = std::move(a.result).value_or("Done");
  bool completed = false;
  if (!node.empty())
    if (auto g = r.agent.db.lock()) {
      completed = store::complete_task_node(g->conn(), r.ctx.task_id, node, result);
      // Done under the same guard as the completion, so no other user of the lock sees the old
      // node finished before the next one has been activated.
      if (completed) store::activate_next_pending_node(g->conn(), r.ctx.task_id);
    }
  tree_updated(r);
  if (!completed) return "Node " + node + " not found or failed to update.";
  if (!r.ctx.workspace.empty()) mission::mark_task_checklist_done(r.ctx.workspace, node);
  r.out.completed_node = node;
  return "Node " + node + " marked completed.";
}

// A task-tree tool's answer is Ok, its refusals too: they ask the model for another call,
// and none of them is a failed or refused tool.
template <std::string (*Tool)(Round&, const DeferredCall&)>
Step tree_answer(Round& r, const DeferredCall& c) {
  // The tool runs while the answer is being built, so stop_queue, read on the next line, already
  // shows whether it called stop_for_user.
  r.answer(c.id, c.name, ToolOutcome::success(Tool(r, c)));
  return r.stop_queue ? Step::Stop : Step::Next;
}

}  // namespace

// Binds each tool name to its function through tree_answer, so the functions only return a text
// while the answering and stopping stay in one place.
std::vector<RunnerBinding> task_tree_runners() {
  return {
      {"present_deconstruction", OwnRunner{tree_answer<present_deconstruction>}},
      {"add_deconstruction_node", OwnRunner{tree_answer<add_deconstruction_node>}},
      {"link_task_nodes", OwnRunner{tree_answer<link_task_nodes>}},
      // Completing a node ends a mission step; a failed sandbox check reopens it.
      {"complete_node", OwnRunner{tree_answer<complete_node>, true, true, "node_id"}},
  };
}

}  // namespace varnel::dispatch
