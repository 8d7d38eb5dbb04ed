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


void tree_updated(ipc::Call& c, const std::string& task_id) {
  if (auto* bus = c.registry().find<platform::EventBus>()) bus->emit(platform::events::TaskTreeUpdated{task_id});
}

Result<ojson> add_task_node(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  auto parent = c.opt<std::string>("parentId");
  auto label = c.arg<std::string>("label");
  auto description = c.opt<std::string>("description");
  auto type = c.opt<std::string>("nodeType").value_or("execution");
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
  auto task_id = c.arg<std::string>("taskId");
  auto node_id = c.arg<std::string>("nodeId");
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::prioritize_task_node(g.conn(), task_id, node_id));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> skip_node(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  auto node_id = c.arg<std::string>("nodeId");
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::skip_task_node(g.conn(), task_id, node_id));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> update_node_preference(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  auto node_id = c.arg<std::string>("nodeId");
  auto preference = c.arg<std::string>("preference");
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::set_task_node_preference(g.conn(), task_id, node_id, preference));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> resolve_node_choice(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  auto node_id = c.arg<std::string>("nodeId");
  auto option = c.arg<std::string>("option");
  auto rationale = c.opt<std::string>("rationale");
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
  auto task_id = c.arg<std::string>("taskId");
  VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
  VR_TRY(nodes, store::list_task_nodes(g.conn(), task_id));
  ojson out = ojson::array();
  for (const auto& n : nodes) out.push_back(n);
  return out;
}

Result<ojson> move_task_node(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  auto node_id = c.arg<std::string>("nodeId");
  auto direction = c.arg<std::string>("direction");
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::move_task_node_step(g.conn(), task_id, node_id, direction));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> delete_task_node(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  auto node_id = c.arg<std::string>("nodeId");
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(store::remove_task_node(g.conn(), task_id, node_id));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> get_decision_points(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
  VR_TRY(points, store::list_decision_points(g.conn(), task_id));
  ojson out = ojson::array();
  for (const auto& p : points) out.push_back(p);
  return out;
}

Result<ojson> resolve_decision(ipc::Call& c) {
  auto id = c.arg<std::string>("decisionId");
  auto option = c.arg<std::string>("chosenOption");
  auto by = c.arg<std::string>("chosenBy");
  auto rationale = c.opt<std::string>("rationale");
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
