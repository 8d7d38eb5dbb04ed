// The task tree commands (nodes, ordering, deletion, choices) and the decision points.
// Each holds the DbState lock for its statements only and emits after releasing it.
#include "core/clock.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "mission/architecture_doc.hpp"
#include "store/db_state.hpp"
#include "store/decision_points.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "store/task_node_edits.hpp"
#include "store/task_nodes.hpp"

namespace varnel::mission {
namespace {

using Str = std::string;
struct NewNodeParams {
  Str task_id;
  std::optional<Str> parent_id;
  Str label;
  std::optional<Str> description, node_type;
};
VARNEL_RECORD(NewNodeParams, field("taskId", &T::task_id), field("parentId", &T::parent_id), field("label", &T::label),
              field("description", &T::description), field("nodeType", &T::node_type))
struct TreeParams { Str task_id; };
VARNEL_RECORD(TreeParams, field("taskId", &T::task_id))
struct NodeParams { Str task_id, node_id; };
VARNEL_RECORD(NodeParams, field("taskId", &T::task_id), field("nodeId", &T::node_id))
struct PreferenceParams { Str task_id, node_id, preference; };
VARNEL_RECORD(PreferenceParams, field("taskId", &T::task_id), field("nodeId", &T::node_id),
              field("preference", &T::preference))
struct ChoiceParams { Str task_id, node_id, option; std::optional<Str> rationale; };
VARNEL_RECORD(ChoiceParams, field("taskId", &T::task_id), field("nodeId", &T::node_id), field("option", &T::option),
              field("rationale", &T::rationale))
struct MoveParams { Str task_id, node_id, direction; };
VARNEL_RECORD(MoveParams, field("taskId", &T::task_id), field("nodeId", &T::node_id), field("direction", &T::direction))
struct DecisionParams { Str decision_id, chosen_option, chosen_by; std::optional<Str> rationale; };
VARNEL_RECORD(DecisionParams, field("decisionId", &T::decision_id), field("chosenOption", &T::chosen_option),
              field("chosenBy", &T::chosen_by), field("rationale", &T::rationale))


void tree_updated(ipc::Call& c, const std::string& task_id) {
  if (auto* bus = c.registry().find<platform::EventBus>()) bus->emit(platform::events::TaskTreeUpdated{task_id});
}

Result<ojson> add_task_node(ipc::Call& c) {
  auto [task_id, parent, label, description, node_type] = c.params<NewNodeParams>();
  auto type = node_type.value_or("execution");
  const auto ms = clock::unix_ms();
  const std::string id = "user_" + std::to_string(ms < 0 ? 0 : ms);
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::add_user_task_node(g.conn(), task_id, id, parent, label, description, type));
  }
  tree_updated(c, task_id);
  return ojson(id);
}

Result<ojson> prioritize_node(ipc::Call& c) {
  auto [task_id, node_id] = c.params<NodeParams>();
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::prioritize_task_node(g.conn(), task_id, node_id));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> skip_node(ipc::Call& c) {
  auto [task_id, node_id] = c.params<NodeParams>();
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::skip_task_node(g.conn(), task_id, node_id));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> update_node_preference(ipc::Call& c) {
  auto [task_id, node_id, preference] = c.params<PreferenceParams>();
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::set_task_node_preference(g.conn(), task_id, node_id, preference));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> resolve_node_choice(ipc::Call& c) {
  auto [task_id, node_id, option, rationale] = c.params<ChoiceParams>();
  const auto& db = c.state<store::DbState>();
  std::optional<std::string> workspace;
  std::string label;
  {
    VR_TRY(g, db.lock(store::kDbLockFailed));
    VR_TRY(row, store::task_node_choice_place(g.conn(), task_id, node_id));
    workspace = std::move(row.first);
    label = std::move(row.second);
  }
  {
    VR_TRY(g, db.lock(store::kDbLockFailed));
    VR_CHECK(store::resolve_task_node_choice(g.conn(), task_id, node_id, option, rationale));
  }
  if (workspace && !workspace->empty()) record_choice_in_architecture_doc(*workspace, label, option, rationale);
  tree_updated(c, task_id);
  if (auto* bus = c.registry().find<platform::EventBus>())
    bus->emit(platform::events::ChoiceResolved{task_id, node_id, option, "user", rationale});
  return ojson(nullptr);
}

Result<ojson> get_task_nodes(ipc::Call& c) {
  auto task_id = c.params<TreeParams>().task_id;
  VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
  VR_TRY(nodes, store::list_task_nodes(g.conn(), task_id));
  ojson out = ojson::array();
  for (const auto& n : nodes) out.push_back(n);
  return out;
}

Result<ojson> move_task_node(ipc::Call& c) {
  auto [task_id, node_id, direction] = c.params<MoveParams>();
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::move_task_node_step(g.conn(), task_id, node_id, direction));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> delete_task_node(ipc::Call& c) {
  auto [task_id, node_id] = c.params<NodeParams>();
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::remove_task_node(g.conn(), task_id, node_id));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> get_decision_points(ipc::Call& c) {
  auto task_id = c.params<TreeParams>().task_id;
  VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
  VR_TRY(points, store::list_decision_points(g.conn(), task_id));
  ojson out = ojson::array();
  for (const auto& p : points) out.push_back(p);
  return out;
}

Result<ojson> resolve_decision(ipc::Call& c) {
  auto [id, option, by, rationale] = c.params<DecisionParams>();
  std::optional<store::DecisionPointRecord> record;
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::decide_decision_point(g.conn(), id, option, by, rationale));
    VR_TRY(r, store::find_decision_point(g.conn(), id));
    record = std::move(r);
  }
  if (record)
    if (auto* bus = c.registry().find<platform::EventBus>()) bus->emit(*record);
  return ojson(nullptr);
}

}  // namespace

void register_tree_commands(ipc::Dispatcher& d) {
  d.async("add_task_node", add_task_node);
  d.async("prioritize_node", prioritize_node);
  d.async("skip_node", skip_node);
  d.async("update_node_preference", update_node_preference);
  d.async("resolve_node_choice", resolve_node_choice);
  d.async("get_task_nodes", get_task_nodes);
  d.async("move_task_node", move_task_node);
  d.async("delete_task_node", delete_task_node);
  d.async("get_decision_points", get_decision_points);
  d.async("resolve_decision", resolve_decision);
}

}  // namespace varnel::mission
