/*
 * Looks up and changes single facts about tasks, mostly with one SQL statement on the caller's
 * connection. Functions returning a Result pass failures on, a missing row included, while the
 * find_ functions flatten them into nullopt. The plain updates do not look at how many rows
 * changed, so an unknown task id still counts as success. Two operations span several statements
 * and run as transactions: creating a conversation with its task, and resetting stale tasks, which
 * consults the run marks between its read and its writes.
 */
#include "store/task_lookups.hpp"

#include <sqlite3.h>

#include <set>

#include "platform/run_marks.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "store/transaction.hpp"

namespace varnel::store {

namespace {

// A task's goal and its conversation, "" when it has none.
struct GoalAndConversation {
  std::string goal;
  std::string conversation_id;
};
// The fields follow the column order of the SELECT in get_task_goal_and_conversation.
VARNEL_RECORD(GoalAndConversation, field("goal", &T::goal),
              field("conversation_id", &T::conversation_id).with<NullAs<"">>())

std::optional<std::string> text_of(Connection& conn, std::string_view sql, const Params& params) {
  auto v = conn.query_opt(sql, params, row_as<std::optional<std::string>>);
  // The three tests peel off a failed query, an absent row and a NULL column in that order. An
  // empty string passes all three and is returned as a value.
  if (!v || !*v || !**v) return std::nullopt;
  return std::move(**v);
}

}  // namespace

Result<std::string> get_task_conversation(Connection& conn, const std::string& task_id) {
  return conn.query_one("SELECT conversation_id FROM tasks WHERE id = ?1", {task_id}, row_as<std::string>);
}

std::optional<std::string> find_task_conversation(Connection& conn, const std::string& task_id) {
  return text_of(conn, "SELECT conversation_id FROM tasks WHERE id = ?1", {task_id});
}

// COALESCE keeps two cases apart: a task with no workspace gives "", a task that does not exist
// gives nullopt.
std::optional<std::string> find_task_workspace_or_empty(Connection& conn, const std::string& task_id) {
  return text_of(conn, "SELECT COALESCE(workspace_dir, '') FROM tasks WHERE id = ?1", {task_id});
}

// Here a NULL workspace gives nullopt, but a stored empty string still comes back as "".
std::optional<std::string> find_task_workspace(Connection& conn, const std::string& task_id) {
  return text_of(conn, "SELECT workspace_dir FROM tasks WHERE id = ?1", {task_id});
}

// Newest means the greatest id in the column's sort order; no time is consulted.
std::optional<std::string> find_latest_workspace(Connection& conn) {
  return text_of(conn,
                 "SELECT workspace_dir FROM tasks WHERE workspace_dir IS NOT NULL AND workspace_dir != '' "
                 "ORDER BY id DESC LIMIT 1",
                 {});
}

Result<std::vector<std::string>> list_task_workspaces(Connection& conn) {
  return conn.query_list(
      "SELECT DISTINCT workspace_dir FROM tasks WHERE workspace_dir IS NOT NULL AND workspace_dir <> ''", {},
      row_as<std::string>);
}

Result<TaskPlace> get_task_place(Connection& conn, const std::string& task_id) {
  return conn.query_one("SELECT conversation_id, COALESCE(workspace_dir, '') FROM tasks WHERE id = ?1", {task_id},
                        row_as<TaskPlace>);
}

Result<std::string> get_task_goal(Connection& conn, const std::string& task_id) {
  return conn.query_one("SELECT goal FROM tasks WHERE id = ?1", {task_id}, row_as<std::string>);
}

Result<std::pair<std::string, std::string>> get_task_goal_and_conversation(Connection& conn,
                                                                           const std::string& task_id) {
  // Read through a record and not directly as a pair, because the record can carry the rule that a
  // NULL conversation becomes "".
  return conn.query_one("SELECT goal, conversation_id FROM tasks WHERE id = ?1", {task_id},
                        [](const Row& r) -> Result<std::pair<std::string, std::string>> {
                          VR_TRY(g, read_row<GoalAndConversation>(r));
                          return std::pair{std::move(g.goal), std::move(g.conversation_id)};
                        });
}

// COALESCE covers a NULL status only; a task with no row is still an error.
Result<std::string> get_task_status_or_idle(Connection& conn, const std::string& task_id) {
  return conn.query_one("SELECT COALESCE(status, 'idle') FROM tasks WHERE id = ?1", {task_id}, row_as<std::string>);
}

Status write_task_status(Connection& conn, const std::string& task_id, const std::string& status) {
  VR_CHECK(conn.execute("UPDATE tasks SET status = ?1 WHERE id = ?2", {status, task_id}));
  return {};
}

Status write_task_status_and_outcome(Connection& conn, const std::string& task_id, const std::string& status,
                                     const std::string& outcome) {
  // One UPDATE sets both columns, so the new status is not seen beside the outcome of an earlier
  // turn.
  VR_CHECK(
      conn.execute("UPDATE tasks SET status = ?1, last_turn_outcome = ?2 WHERE id = ?3", {status, outcome, task_id}));
  return {};
}

Status write_task_workspace(Connection& conn, const std::string& task_id, const std::string& workspace) {
  VR_CHECK(conn.execute("UPDATE tasks SET workspace_dir = ?1 WHERE id = ?2", {workspace, task_id}));
  return {};
}

std::optional<std::int64_t> find_active_user_message(Connection& conn, const std::string& task_id) {
  auto r = conn.query_opt("SELECT active_user_message_id FROM tasks WHERE id = ?1", {task_id},
                          row_as<std::optional<std::int64_t>>);
  if (!r || !*r) return std::nullopt;
  return **r;
}

Status write_active_user_message(Connection& conn, const std::string& task_id, std::int64_t user_message_id) {
  VR_CHECK(conn.execute("UPDATE tasks SET active_user_message_id = ?1 WHERE id = ?2", {user_message_id, task_id}));
  return {};
}

bool task_or_conversation_exists(Connection& conn, const std::string& task_id, const std::string& conversation_id) {
  // The conversation id is ?1 and the task id ?2, the reverse of the parameter order. The SELECT
  // has no FROM, so it yields one row of 0 or 1 whether or not the ids exist.
  auto r = conn.query_one(
      "SELECT EXISTS(SELECT 1 FROM conversations WHERE id = ?1) OR EXISTS(SELECT 1 FROM tasks WHERE id = ?2)",
      {conversation_id, task_id}, row_as<bool>);
  return r && *r;
}

Status insert_task_with_conversation(Connection& conn, const std::string& task_id, const std::string& conversation_id,
                                     const std::string& title, const std::string& goal, const std::string& mode) {
  return in_transaction(conn, [&](Connection& t) -> Status {
    // The conversation goes in first because the task row refers to its id. A failing step returns
    // its error from the lambda, which ends the unit.
    VR_CHECK(t.execute("INSERT INTO conversations (id, title) VALUES (?1, ?2)", {conversation_id, title}));
    VR_CHECK(
        t.execute("INSERT INTO tasks (id, conversation_id, goal, status, mode, preferred_key_id) VALUES (?1, ?2, ?3, "
                  "'pending', ?4, NULL)",
                  {task_id, conversation_id, goal, mode}));
    // The INSERT does not name interaction_mode, so it is set here inside the same unit.
    VR_CHECK(t.execute("UPDATE tasks SET interaction_mode = 'agent' WHERE id = ?1", {task_id}));
    return {};
  });
}

std::optional<std::filesystem::path> task_run_marks_folder(Connection& conn) {
  // SQLite gives null or an empty name for in-memory and temporary databases. For /data/app.db the
  // result is /data/running-tasks.
  const char* file = ::sqlite3_db_filename(conn.raw(), "main");
  if (!file || !*file) return std::nullopt;
  return std::filesystem::path(file).parent_path() / "running-tasks";
}

// Lists the candidate tasks, removes those whose mark is held, then resets the rest one by one,
// all under one write transaction. found is set before the updates, so if one of them fails it
// still tells how many tasks were due for the reset.
StaleTasksReset reset_stale_tasks_to_idle(Connection& conn, const std::vector<std::string>& statuses) {
  StaleTasksReset out;
  // With no statuses there is nothing to match, so the call succeeds with found at 0 and opens no
  // transaction.
  if (statuses.empty()) return out;
  std::string in;
  Params params;
  // Builds numbered placeholders alongside their values: two statuses give "?1, ?2" and two
  // params.
  for (const auto& st : statuses) {
    in += (in.empty() ? "?" : ", ?") + std::to_string(params.size() + 1);
    params.emplace_back(st);
  }
  const std::string listed = "SELECT id FROM tasks WHERE status IN (" + in + ")";
  // IMMEDIATE takes the write lock at once, not at the first UPDATE, so no other connection can
  // change a status between the listing and the reset.
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) {
    out.reset = std::unexpected(std::move(begun.error()));
    return out;
  }
  out.reset = [&]() -> Status {
    VR_TRY(ids, conn.query_list(listed, params, row_as<std::string>));
    const auto folder = task_run_marks_folder(conn);
    // Without a folder no mark can be found, and all the listed tasks count as not running.
    const auto held = folder ? platform::held_run_marks(*folder, ids) : std::set<std::string>{};
    // The id takes the number after the statuses, ?3 when there are two, which lets the same "in"
    // text serve both statements.
    const std::string reset = "UPDATE tasks SET status = 'idle' WHERE id = ?" + std::to_string(params.size() + 1) +
                              " AND status IN (" + in + ")";
    // Held tasks are dropped before the count, so found covers only those to be reset.
    std::erase_if(ids, [&](const std::string& id) { return held.contains(id); });
    out.found = static_cast<std::int64_t>(ids.size());
    for (const auto& id : ids) {
      // Each update starts from a fresh copy of the statuses, so the id lands in the last
      // placeholder.
      Params bound = params;
      bound.emplace_back(id);
      VR_CHECK(conn.execute(reset, bound));
    }
    return {};
  }();
  // A failed COMMIT turns the success into an error. A failed ROLLBACK is not reported, so the
  // first error is the one the caller gets.
  if (auto ended = conn.execute_batch(out.reset ? "COMMIT" : "ROLLBACK"); !ended && out.reset)
    out.reset = std::unexpected(std::move(ended.error()));
  // A COMMIT that fails, as when the database is busy, can leave the transaction open, and a later
  // BEGIN on this connection would then fail. The check is needed because SQLite ends a
  // transaction by itself on some errors.
  if (!out.reset && conn.transaction_open()) (void)conn.execute_batch("ROLLBACK");
  return out;
}

}  // namespace varnel::store
