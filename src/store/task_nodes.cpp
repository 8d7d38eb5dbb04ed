#include "store/task_nodes.hpp"

#include "store/sqlite.hpp"

namespace varnel::store {

namespace {
constexpr std::string_view kCurrentOrder = " ORDER BY CASE status WHEN 'active' THEN 0 ELSE 1 END, sequence ASC LIMIT 1";

std::int64_t count_or_zero(Connection& conn, std::string_view sql, const std::string& task_id) {
  auto r = conn.query_one(sql, {task_id}, [](const Row& row) { return row.i64(0); });
  return r ? *r : 0;
}
}  // namespace

TaskTreeProgress task_tree_progress(Connection& conn, const std::string& task_id) {
  TaskTreeProgress p;
  p.total = count_or_zero(conn, "SELECT COUNT(*) FROM task_nodes WHERE task_id = ?1 AND node_type != 'choice'", task_id);
  p.completed = count_or_zero(
      conn, "SELECT COUNT(*) FROM task_nodes WHERE task_id = ?1 AND node_type != 'choice' AND status = 'completed'",
      task_id);
  auto label = conn.query_one(std::string("SELECT label FROM task_nodes WHERE task_id = ?1 AND node_type != 'choice' "
                                          "AND status IN ('active', 'pending')") +
                                  std::string(kCurrentOrder),
                              {task_id}, [](const Row& row) { return row.text(0); });
  if (label) p.current_label = std::move(*label);
  return p;
}

std::optional<CurrentTaskNode> activate_current_task_node(Connection& conn, const std::string& task_id) {
  auto cur = conn.query_one(std::string("SELECT id, label, COALESCE(description, ''), files_json, status FROM task_nodes "
                                        "WHERE task_id = ?1 AND status IN ('active', 'pending') AND node_type != 'choice'") +
                                std::string(kCurrentOrder),
                            {task_id}, [](const Row& row) -> Result<CurrentTaskNode> {
                              VR_TRY(id, row.text(0));
                              VR_TRY(label, row.text(1));
                              VR_TRY(description, row.text(2));
                              VR_TRY(files, row.opt_text(3));
                              VR_TRY(status, row.text(4));
                              return CurrentTaskNode{
                                  {std::move(id), std::move(label), std::move(description), std::move(files)},
                                  std::move(status)};
                            });
  if (!cur) return std::nullopt;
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
                               [](const Row& row) { return row.i64(0); });
  if (active && *active > 0) return;
  (void)conn.execute(
      "UPDATE task_nodes SET status = 'active' WHERE task_id = ?1 AND id = (SELECT id FROM task_nodes "
      "WHERE task_id = ?1 AND status = 'pending' AND node_type != 'choice' ORDER BY sequence ASC LIMIT 1)",
      {task_id});
}

}  // namespace varnel::store
