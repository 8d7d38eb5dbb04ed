// Conversation checkpoints (conversation_checkpoints): one per user message, naming the
// workspace snapshot taken then. Every function runs on a connection the caller has
// locked and never locks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;

// Shown and read in key-name order.
struct ConversationCheckpoint {
  std::int64_t user_message_id = 0;
  std::string task_id;
  std::string snapshot_hash;
  std::string created_at;
};
VARNEL_RECORD(ConversationCheckpoint, field("created_at", &T::created_at), field("snapshot_hash", &T::snapshot_hash),
              field("task_id", &T::task_id), field("user_message_id", &T::user_message_id))

// Replaces the message's checkpoint.
Status write_conversation_checkpoint(Connection& conn, std::int64_t user_message_id, const std::string& task_id,
                                     const std::string& conversation_id, const std::string& snapshot_hash);
// Oldest message first.
Result<std::vector<ConversationCheckpoint>> list_conversation_checkpoints(Connection& conn,
                                                                          const std::string& conversation_id);
Status delete_checkpoints_after(Connection& conn, const std::string& task_id, std::int64_t user_message_id);

}  // namespace varnel::store
