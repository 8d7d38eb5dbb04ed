/*
 * Ties a user message to the state of the task's files at that moment. Creation marks the message
 * active, gathers the changed files that still exist, commits them to the shadow repository and
 * stores a row with the commit's hash, which restore_checkpoint later reads. The lookups pass
 * straight through to the store.
 */
#include "checkpoint/conversation_checkpoint.hpp"

#include <filesystem>

#include "checkpoint/shadow_repo.hpp"
#include "store/operation_log.hpp"
#include "store/sqlite.hpp"
#include "store/task_lookups.hpp"

namespace varnel::checkpoint {
namespace fs = std::filesystem;

std::string checkpoint_label(std::int64_t user_message_id) { return "ckpt:msg:" + std::to_string(user_message_id); }

Status create_conversation_checkpoint(store::Connection& conn, const std::string& task_id,
                                      const std::string& conversation_id, std::int64_t user_message_id,
                                      const std::string& workspace_dir) {
  VR_CHECK(store::write_active_user_message(conn, task_id, user_message_id));
  std::vector<std::string> changed;
  auto rows = store::changed_file_paths(conn, task_id);
  // A failed query does not fail the checkpoint: its row is still stored, just without a snapshot.
  if (rows)
    for (auto& p : *rows) {
      std::error_code ec;
      // Recorded paths belong to the task's workspace, whatever the process's folder is.
      if (fs::is_regular_file(resolve_in_workspace(workspace_dir, p), ec)) changed.push_back(std::move(p));
    }
  std::string hash;
  if (!workspace_dir.empty() && !changed.empty()) {
    auto repo = ensure_shadow_repo(workspace_dir);
    // Message 42 is committed as "snapshot: ckpt:msg:42". An empty hash means no snapshot, and a
    // restore then works from the logged operations alone.
    hash = take_snapshot(repo, changed, checkpoint_label(user_message_id)).value_or("");
  }
  VR_CHECK(store::write_conversation_checkpoint(conn, user_message_id, task_id, conversation_id, hash));
  return {};
}

std::optional<std::int64_t> active_user_message_id(store::Connection& conn, const std::string& task_id) {
  return store::find_active_user_message(conn, task_id);
}

Result<std::vector<ConversationCheckpoint>> load_conversation_checkpoints(store::Connection& conn,
                                                                          const std::string& conversation_id) {
  return store::list_conversation_checkpoints(conn, conversation_id);
}

}  // namespace varnel::checkpoint
