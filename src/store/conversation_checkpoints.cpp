/*
 * Writes, lists and prunes the rows that tie a user message to a snapshot hash. Listing selects by
 * conversation, pruning by task.
 */
#include "store/conversation_checkpoints.hpp"

#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

Status write_conversation_checkpoint(Connection& conn, std::int64_t user_message_id, const std::string& task_id,
                                     const std::string& conversation_id, const std::string& snapshot_hash) {
  // REPLACE removes the old row before inserting, so created_at, not named here, takes the
  // column's default again.
  VR_CHECK(conn.execute(
      "INSERT OR REPLACE INTO conversation_checkpoints (user_message_id, task_id, conversation_id, snapshot_hash) "
      "VALUES (?1, ?2, ?3, ?4)",
      {user_message_id, task_id, conversation_id, snapshot_hash}));
  return {};
}

Result<std::vector<ConversationCheckpoint>> list_conversation_checkpoints(Connection& conn,
                                                                          const std::string& conversation_id) {
  // Columns are read by position and must keep the order of the record's field list. COALESCE
  // turns a NULL hash into "".
  return conn.query_list(
      "SELECT created_at, COALESCE(snapshot_hash,''), task_id, user_message_id FROM conversation_checkpoints WHERE "
      "conversation_id = ?1 ORDER BY user_message_id ASC",
      {conversation_id}, row_as<ConversationCheckpoint>);
}

Status delete_checkpoints_after(Connection& conn, const std::string& task_id, std::int64_t user_message_id) {
  // The bound is exclusive: with checkpoints 10, 12 and 15, passing 12 removes only 15.
  VR_CHECK(conn.execute("DELETE FROM conversation_checkpoints WHERE task_id = ?1 AND user_message_id > ?2",
                        {task_id, user_message_id}));
  return {};
}

}  // namespace varnel::store
