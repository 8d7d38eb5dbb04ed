/*
 * Writes a phone's conversation and task rows and later changes to a task's mode or preferred key,
 * one statement per function. Errors go back to the caller, and success carries no row count.
 */
#include "store/phone_tasks.hpp"

#include "store/sqlite.hpp"

namespace varnel::store {

Status insert_phone_conversation(Connection& conn, const std::string& id, const std::string& title) {
  VR_CHECK(conn.execute("INSERT INTO conversations (id, title) VALUES (?1, ?2)", {id, title}));
  return {};
}

Status insert_phone_task(Connection& conn, const PhoneTaskRow& row) {
  Value workspace = row.workspace ? Value(*row.workspace) : Value(Null{});
  Value key = row.preferred_key ? Value(*row.preferred_key) : Value(Null{});
  // The literal 'running' takes no placeholder, so from there the numbers trail the columns:
  // workspace_dir is the fifth column but ?4. The title is not written here;
  // insert_phone_conversation takes it.
  VR_CHECK(conn.execute(
      "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir, mode, preferred_key_id, interaction_mode) "
      "VALUES (?1, ?2, ?3, 'running', ?4, ?5, ?6, ?7)",
      {row.task_id, row.conversation_id, row.goal, std::move(workspace), row.mode, std::move(key),
       row.interaction_mode}));
  return {};
}

Status write_task_mode(Connection& conn, const std::string& task_id, const std::string& mode) {
  VR_CHECK(conn.execute("UPDATE tasks SET mode = ?1 WHERE id = ?2", {mode, task_id}));
  return {};
}

Status write_task_preferred_key(Connection& conn, const std::string& task_id, std::optional<std::int64_t> key) {
  // NULL is written into the SQL itself, so the task id is ?1 in this branch and ?2 in the other.
  if (!key) {
    VR_CHECK(conn.execute("UPDATE tasks SET preferred_key_id = NULL WHERE id = ?1", {task_id}));
  } else {
    VR_CHECK(conn.execute("UPDATE tasks SET preferred_key_id = ?1 WHERE id = ?2", {*key, task_id}));
  }
  return {};
}

}  // namespace varnel::store
