#include "store/conversation_checkpoints.hpp"

#include "store/sqlite.hpp"

namespace varnel::store {

void to_json(ojson& j, const ConversationCheckpoint& c) {
  j = ojson{{"created_at", c.created_at},
            {"snapshot_hash", c.snapshot_hash},
            {"task_id", c.task_id},
            {"user_message_id", c.user_message_id}};
}

Status write_conversation_checkpoint(Connection& conn, std::int64_t user_message_id, const std::string& task_id,
                                     const std::string& conversation_id, const std::string& snapshot_hash) {
  VR_CHECK(conn.execute(
      "INSERT OR REPLACE INTO conversation_checkpoints (user_message_id, task_id, conversation_id, snapshot_hash) "
      "VALUES (?1, ?2, ?3, ?4)",
      {user_message_id, task_id, conversation_id, snapshot_hash}));
  return {};
}

Result<std::vector<ConversationCheckpoint>> list_conversation_checkpoints(Connection& conn,
                                                                          const std::string& conversation_id) {
  return conn.query_list(
      "SELECT user_message_id, task_id, COALESCE(snapshot_hash,''), created_at FROM conversation_checkpoints WHERE "
      "conversation_id = ?1 ORDER BY user_message_id ASC",
      {conversation_id}, [](const Row& r) -> Result<ConversationCheckpoint> {
        ConversationCheckpoint c;
        VR_TRY(id, r.i64(0));
        VR_TRY(task, r.text(1));
        VR_TRY(hash, r.text(2));
        VR_TRY(at, r.text(3));
        c.user_message_id = id;
        c.task_id = std::move(task);
        c.snapshot_hash = std::move(hash);
        c.created_at = std::move(at);
        return c;
      });
}

Status delete_checkpoints_after(Connection& conn, const std::string& task_id, std::int64_t user_message_id) {
  VR_CHECK(conn.execute("DELETE FROM conversation_checkpoints WHERE task_id = ?1 AND user_message_id > ?2",
                        {task_id, user_message_id}));
  return {};
}

}  // namespace varnel::store
