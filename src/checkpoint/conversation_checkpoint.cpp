#include "checkpoint/conversation_checkpoint.hpp"

#include <filesystem>

#include "checkpoint/shadow_repo.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::checkpoint {
namespace fs = std::filesystem;
using store::Row;

std::string checkpoint_label(std::int64_t user_message_id) { return "ckpt:msg:" + std::to_string(user_message_id); }

Status create_conversation_checkpoint(store::Connection& conn, const std::string& task_id,
                                      const std::string& conversation_id, std::int64_t user_message_id,
                                      const std::string& workspace_dir) {
  VR_CHECK(conn.execute("UPDATE tasks SET active_user_message_id = ?1 WHERE id = ?2", {user_message_id, task_id}));
  std::vector<std::string> changed;
  auto rows = conn.query_list(
      "SELECT DISTINCT file_path FROM operation_log WHERE task_id = ?1 AND file_path IS NOT NULL AND file_path != '' "
      "AND reverted = 0",
      {task_id}, [](const Row& r) { return r.text(0); });
  if (rows)
    for (auto& p : *rows) {
      std::error_code ec;
      // Recorded paths belong to the task's workspace, whatever the process's folder is.
      if (fs::is_regular_file(resolve_in_workspace(workspace_dir, p), ec)) changed.push_back(std::move(p));
    }
  std::string hash;
  if (!workspace_dir.empty() && !changed.empty()) {
    auto repo = ensure_shadow_repo(workspace_dir);
    hash = take_snapshot(repo, changed, checkpoint_label(user_message_id)).value_or("");
  }
  VR_CHECK(conn.execute(
      "INSERT OR REPLACE INTO conversation_checkpoints (user_message_id, task_id, conversation_id, snapshot_hash) "
      "VALUES (?1, ?2, ?3, ?4)",
      {user_message_id, task_id, conversation_id, hash}));
  return {};
}

std::optional<std::int64_t> active_user_message_id(store::Connection& conn, const std::string& task_id) {
  auto r = conn.query_opt("SELECT active_user_message_id FROM tasks WHERE id = ?1", {task_id},
                          [](const Row& row) { return row.opt_i64(0); });
  if (!r || !*r) return std::nullopt;
  return **r;
}

Result<std::vector<ConversationCheckpoint>> load_conversation_checkpoints(store::Connection& conn,
                                                                          const std::string& conversation_id) {
  return conn.query_list(
      "SELECT created_at, COALESCE(snapshot_hash,''), task_id, user_message_id FROM conversation_checkpoints WHERE "
      "conversation_id = ?1 ORDER BY user_message_id ASC",
      {conversation_id}, store::row_as<ConversationCheckpoint>);
}

}  // namespace varnel::checkpoint
