/*
 * Adds, lists and updates the steps of a task. Functions taking a DbState go through its lock,
 * while those taking a Connection run directly on it, so code already inside a write can call
 * them; update_task_step wraps write_step_status in just this way. The SQL is largely built from
 * the records' field lists, and the same column list then picks the bound values, which keeps
 * placeholders and values in step.
 */
#include "store/task_steps.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

Result<std::int64_t> add_task_step(const DbState& db, const std::string& task_id, const std::string& description) {
  const std::initializer_list<std::string_view> added = {"task_id", "description", "status"};
  static const std::string sql = insert_sql<TaskStepRecord>("task_steps", added);
  TaskStepRecord step;
  step.task_id = task_id, step.description = description, step.status = "pending";
  return db.write(
      [&](Connection& c) -> Result<std::int64_t> {
        VR_CHECK(c.execute(sql, row_values(step, added)));
        // The rowid belongs to the connection's latest insert, so it has to be read here, before
        // another insert runs on it.
        return c.last_insert_rowid();
      },
      kLockFailed);
}

namespace {
// The text ends in its WHERE clause so that a caller can append a further condition, as
// list_pending_task_steps does.
const std::string& step_listing() {
  static const std::string sql = "SELECT " + column_list<TaskStepRecord>() + " FROM task_steps WHERE task_id = ?1";
  return sql;
}
Result<TaskStepRecord> step_from_row(const Row& r) { return read_row<TaskStepRecord>(r); }
}  // namespace

Result<std::vector<TaskStepRecord>> get_task_steps(const DbState& db, const std::string& task_id) {
  VR_TRY(g, db.lock(kLockFailed));
  return g->query_list(step_listing(), {task_id}, step_from_row);
}

Status update_task_step(const DbState& db, std::int64_t id, const std::string& status,
                        const std::optional<std::string>& result, const std::optional<std::string>& reasoning) {
  return db.write([&](Connection& c) { return write_step_status(c, id, status, result, reasoning); }, kLockFailed);
}

Status write_step_status(Connection& conn, std::int64_t id, const std::string& status,
                         const std::optional<std::string>& result, const std::optional<std::string>& reasoning) {
  // All three columns are written each time: an absent result or reasoning overwrites the stored
  // one with NULL.
  const std::initializer_list<std::string_view> outcome = {"status", "result", "reasoning"};
  static const std::string sql = update_sql<TaskStepRecord>("task_steps", outcome, "id");
  TaskStepRecord step;
  step.status = status, step.result = result, step.reasoning = reasoning;
  auto values = row_values(step, outcome);
  // The id goes last because the WHERE placeholder follows the three set columns, making it the
  // fourth value.
  values.emplace_back(id);
  VR_CHECK(conn.execute(sql, values));
  return {};
}

Result<std::vector<TaskStepRecord>> list_pending_task_steps(Connection& conn, const std::string& task_id) {
  return conn.query_list(step_listing() + " AND status = 'pending'", {task_id}, step_from_row);
}

// A failed query also gives 0, the same answer as no pending steps.
std::int64_t count_pending_steps(Connection& conn, const std::string& task_id) {
  auto n = conn.query_one("SELECT COUNT(*) FROM task_steps WHERE task_id = ?1 AND status = 'pending'", {task_id},
                          row_as<std::int64_t>);
  return n ? *n : 0;
}

Result<StepApproval> get_step_approval(Connection& conn, std::int64_t id) {
  static const std::string sql = "SELECT " + column_list<StepApproval>() + " FROM task_steps WHERE id = ?1";
  return conn.query_one(sql, {id}, row_as<StepApproval>);
}

// Unlike write_step_status, this leaves the stored reasoning as it is.
Status complete_step(Connection& conn, std::int64_t id, const std::string& result) {
  VR_CHECK(conn.execute("UPDATE task_steps SET status = 'completed', result = ?1 WHERE id = ?2", {result, id}));
  return {};
}

}  // namespace varnel::store
