#include "store/task_steps.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

Result<std::int64_t> add_task_step(const DbState& db, const std::string& task_id, const std::string& description) {
  return db.write([&](Connection& c) -> Result<std::int64_t> {
    VR_CHECK(c.execute("INSERT INTO task_steps (task_id, description, status) VALUES (?1, ?2, 'pending')",
                       {task_id, description}));
    return c.last_insert_rowid();
  }, kLockFailed);
}

Result<std::vector<TaskStepRecord>> get_task_steps(const DbState& db, const std::string& task_id) {
  VR_TRY(g, db.lock(kLockFailed));
  static const std::string sql = "SELECT " + column_list<TaskStepRecord>() + " FROM task_steps WHERE task_id = ?1";
  return g->query_list(sql, {task_id}, [](const Row& r) { return read_row<TaskStepRecord>(r); });
}

Status update_task_step(const DbState& db, std::int64_t id, const std::string& status,
                        const std::optional<std::string>& result, const std::optional<std::string>& reasoning) {
  return db.write([&](Connection& c) -> Status {
    VR_CHECK(c.execute("UPDATE task_steps SET status = ?1, result = ?2, reasoning = ?3 WHERE id = ?4",
                       {status, or_sql_null(result), or_sql_null(reasoning), id}));
    return {};
  }, kLockFailed);
}

}  // namespace varnel::store
