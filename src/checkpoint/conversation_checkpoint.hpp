// Conversation checkpoints: each user message of a mission becomes a point the workspace
// (and optionally the conversation) can be rolled back to. Creation records the message
// as the task's active one and snapshots the files the task changed so far. Every
// function runs on a connection its caller has locked and keeps locked.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/conversation_checkpoints.hpp"

namespace varnel::store {
class Connection;
}

namespace varnel::checkpoint {

using store::ConversationCheckpoint;

// The snapshot label of a checkpoint: "ckpt:msg:<id>".
std::string checkpoint_label(std::int64_t user_message_id);

Status create_conversation_checkpoint(store::Connection& conn, const std::string& task_id,
                                      const std::string& conversation_id, std::int64_t user_message_id,
                                      const std::string& workspace_dir);
std::optional<std::int64_t> active_user_message_id(store::Connection& conn, const std::string& task_id);
Result<std::vector<ConversationCheckpoint>> load_conversation_checkpoints(store::Connection& conn,
                                                                          const std::string& conversation_id);

}  // namespace varnel::checkpoint
