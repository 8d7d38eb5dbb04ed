/*
 * Reports how far a task's tree has come and moves its work forward by marking nodes active. The
 * current node is picked by one shared ordering, so the label shown as progress and the node that
 * gets activated agree as long as the rows do not change in between. Database errors are
 * swallowed: a failed read looks like zero or no node, and a failed status update goes unnoticed.
 */
#include "store/task_nodes.hpp"

#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {
// An active node wins over a pending one whatever their numbers: active at sequence 5 comes before
// pending at sequence 2. Among equals the lowest sequence wins.
constexpr std::string_view kCurrentOrder =
    " ORDER BY CASE status WHEN 'active' THEN 0 ELSE 1 END, sequence ASC LIMIT 1";

// A failed query counts as 0, so callers cannot tell it from a task without matching nodes.
std::int64_t count_or_zero(Connection& conn, std::string_view sql, const std::string& task_id) {
  auto r = conn.query_one(sql, {task_id}, row_as<std::int64_t>);
  return r ? *r : 0;
}

// The current node's row: the node, then its status.
struct CurrentRow {
  std::string id, label, description;
  std::optional<std::string> files_json;
  std::string status;
};
VARNEL_RECORD(CurrentRow, field("id", &T::id), field("label", &T::label), field("description", &T::description),
              field("files_json", &T::files_json), field("status", &T::status))
}  // namespace

TaskTreeProgress task_tree_progress(Connection& conn, const std::string& task_id) {
  TaskTreeProgress p;
  p.total =
      count_or_zero(conn, "SELECT COUNT(*) FROM task_nodes WHERE task_id = ?1 AND node_type != 'choice'", task_id);
  p.completed = count_or_zero(
      conn, "SELECT COUNT(*) FROM task_nodes WHERE task_id = ?1 AND node_type != 'choice' AND status = 'completed'",
      task_id);
  auto label = conn.query_one(std::string("SELECT label FROM task_nodes WHERE task_id = ?1 AND node_type != 'choice' "
                                          "AND status IN ('active', 'pending')") +
                                  std::string(kCurrentOrder),
                              {task_id}, row_as<std::string>);
  // Without an active or pending work node the label stays unset.
  if (label) p.current_label = std::move(*label);
  return p;
}

std::optional<CurrentTaskNode> activate_current_task_node(Connection& conn, const std::string& task_id) {
  auto cur = conn.query_one(
      std::string("SELECT id, label, COALESCE(description, ''), files_json, status FROM task_nodes "
                  "WHERE task_id = ?1 AND status IN ('active', 'pending') AND node_type != 'choice'") +
          std::string(kCurrentOrder),
      {task_id}, [](const Row& row) -> Result<CurrentTaskNode> {
        // The row is read flat and then split into the nested node and its status.
        VR_TRY(r, read_row<CurrentRow>(row));
        return CurrentTaskNode{{std::move(r.id), std::move(r.label), std::move(r.description), std::move(r.files_json)},
                               std::move(r.status)};
      });
  if (!cur) return std::nullopt;
  // The status was read before this update and is not refreshed, so the caller still gets
  // "pending" for a node that was activated just now.
  if (cur->status == "pending") reopen_task_node(conn, task_id, cur->node.id);
  return std::move(*cur);
}

std::optional<ActiveNode> activate_task_node(Connection& conn, const std::string& task_id) {
  auto cur = activate_current_task_node(conn, task_id);
  if (!cur) return std::nullopt;
  return std::move(cur->node);
}

void reopen_task_node(Connection& conn, const std::string& task_id, const std::string& node_id) {
  (void)conn.execute("UPDATE task_nodes SET status = 'active' WHERE task_id = ?1 AND id = ?2", {task_id, node_id});
}

void activate_next_pending_node(Connection& conn, const std::string& task_id) {
  auto active = conn.query_one("SELECT COUNT(*) FROM task_nodes WHERE task_id = ?1 AND status = 'active'", {task_id},
                               row_as<std::int64_t>);
  // This count includes choice nodes, so an active choice also holds back the next work node. With
  // no pending work node the subquery below yields NULL, which matches no id, and nothing changes.
  if (active && *active > 0) return;
  (void)conn.execute(
      "UPDATE task_nodes SET status = 'active' WHERE task_id = ?1 AND id = (SELECT id FROM task_nodes "
      "WHERE task_id = ?1 AND status = 'pending' AND node_type != 'choice' ORDER BY sequence ASC LIMIT 1)",
      {task_id});
}

}  // namespace varnel::store
