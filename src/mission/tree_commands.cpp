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
#include "store/task_nodes.hpp"

namespace varnel::mission {
namespace {


void tree_updated(ipc::Call& c, const std::string& task_id) {
  if (auto* bus = c.registry().find<platform::EventBus>()) bus->emit(platform::events::TaskTreeUpdated{task_id});
}

std::int64_t sequence_or_zero(store::Connection& conn, std::string_view sql, const std::string& task_id) {
  auto r = conn.query_one(sql, {task_id}, [](const store::Row& row) { return row.i64(0); });
  return r ? *r : 0;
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
    const auto top = sequence_or_zero(g.conn(), "SELECT COALESCE(MAX(sequence), 0) FROM task_nodes WHERE task_id = ?1", task_id);
    VR_CHECK(g.conn().execute(
        "INSERT INTO task_nodes (id, task_id, parent_id, label, description, node_type, status, sequence)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7)",
        {id, task_id, store::or_sql_null(parent), label, store::or_sql_null(description), type, top + 1}));
  }
  tree_updated(c, task_id);
  return ojson(id);
}

Result<ojson> prioritize_node(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  auto node_id = c.arg<std::string>("nodeId");
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    const auto low = sequence_or_zero(g.conn(), "SELECT COALESCE(MIN(sequence), 0) FROM task_nodes WHERE task_id = ?1", task_id);
    VR_CHECK(g.conn().execute("UPDATE task_nodes SET status = 'pending', sequence = ?1 WHERE task_id = ?2 AND id = ?3",
                              {low - 1, task_id, node_id}));
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> skip_node(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  auto node_id = c.arg<std::string>("nodeId");
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    VR_CHECK(g.conn().execute("UPDATE task_nodes SET status = 'skipped' WHERE task_id = ?1 AND id = ?2", {task_id, node_id}));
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
    VR_CHECK(g.conn().execute("UPDATE task_nodes\nSET user_preference = ?1\nWHERE task_id = ?2 AND id = ?3",
                              {preference, task_id, node_id}));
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
    using Row = std::pair<std::optional<std::string>, std::string>;
    VR_TRY(row, g.conn().query_one("SELECT t.workspace_dir, n.label \nFROM task_nodes n\nJOIN tasks t ON n.task_id = t.id\n"
                                   "WHERE n.task_id = ?1 AND n.id = ?2",
                                   {task_id, node_id}, [](const store::Row& r) -> Result<Row> {
                                     VR_TRY(w, r.opt_text(0));
                                     VR_TRY(l, r.text(1));
                                     return Row{w, l};
                                   }));
    workspace = std::move(row.first);
    label = std::move(row.second);
  }
  {
    VR_TRY(g, db.lock(store::kDbLockFailed));
    VR_CHECK(g.conn().execute(
        "UPDATE task_nodes\nSET chosen_option = ?1, chosen_by = 'user', rationale = ?2, status = 'completed'\n"
        "WHERE task_id = ?3 AND id = ?4",
        {option, store::or_sql_null(rationale), task_id, node_id}));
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
  VR_TRY(nodes, g.conn().query_list(store::kTaskNodeListing, {task_id}, store::row_as<store::TaskNodeRecord>));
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
    auto& conn = g.conn();
    VR_TRY(seq, conn.query_one("SELECT sequence FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, node_id},
                               [](const store::Row& r) { return r.i64(0); }));
    const char* sql = direction == "up"
                          ? "SELECT id, sequence FROM task_nodes WHERE task_id = ?1 AND sequence < ?2 ORDER BY sequence DESC LIMIT 1"
                          : "SELECT id, sequence FROM task_nodes WHERE task_id = ?1 AND sequence > ?2 ORDER BY sequence ASC LIMIT 1";
    using Pair = std::pair<std::string, std::int64_t>;
    auto next = conn.query_opt(sql, {task_id, seq}, [](const store::Row& r) -> Result<Pair> {
      VR_TRY(id, r.text(0));
      VR_TRY(s, r.i64(1));
      return Pair{id, s};
    });
    if (next && *next) {
      (void)conn.execute("UPDATE task_nodes SET sequence = ?1 WHERE task_id = ?2 AND id = ?3", {(*next)->second, task_id, node_id});
      (void)conn.execute("UPDATE task_nodes SET sequence = ?1 WHERE task_id = ?2 AND id = ?3", {seq, task_id, (*next)->first});
    }
  }
  tree_updated(c, task_id);
  return ojson(nullptr);
}

Result<ojson> delete_task_node(ipc::Call& c) {
  auto task_id = c.arg<std::string>("taskId");
  auto node_id = c.arg<std::string>("nodeId");
  {
    VR_TRY(g, c.state<store::DbState>().lock(store::kDbLockFailed));
    auto& conn = g.conn();
    VR_TRY(parent, conn.query_one("SELECT parent_id FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, node_id},
                                  [](const store::Row& r) { return r.opt_text(0); }));
    VR_CHECK(conn.execute("UPDATE task_nodes SET parent_id = ?1 WHERE task_id = ?2 AND parent_id = ?3",
                          {store::or_sql_null(parent), task_id, node_id}));
    VR_CHECK(conn.execute("DELETE FROM task_nodes WHERE task_id = ?1 AND id = ?2", {task_id, node_id}));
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
    VR_CHECK(g.conn().execute(
        "UPDATE decision_points\nSET chosen_option = ?1, chosen_by = ?2, rationale = ?3, status = 'decided'\nWHERE id = ?4",
        {option, by, store::or_sql_null(rationale), id}));
    VR_TRY(stmt, g.conn().prepare(store::kDecisionPointById));
    (void)stmt;
    auto r = g.conn().query_opt(store::kDecisionPointById, {id}, store::row_as<store::DecisionPointRecord>);
    if (r && *r) record = std::move(**r);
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
