/*
 * Rolls a task back to one of its user messages by undoing the file operations logged since.
 * restore_checkpoint selects the rows, drops those that lead outside the workspace, lets the
 * shadow repository bring back what the message's snapshot holds, then has plan_undo work out the
 * remaining steps and apply carry them out. Conversation rows are trimmed last, after the files. A
 * file that cannot be undone is noted in the result's errors and does not stop the others.
 */
#include "checkpoint/restore.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "checkpoint/shadow_repo.hpp"
#include "platform/files.hpp"
#include "platform/path_policy.hpp"
#include "platform/workspace_write_back.hpp"
#include "store/conversation_checkpoints.hpp"
#include "store/messages.hpp"
#include "store/named_reads.hpp"
#include "store/task_lookups.hpp"
#include "store/sqlite.hpp"

namespace varnel::checkpoint {
namespace fs = std::filesystem;

namespace {

// The error text of a failed undo, or nothing.
std::optional<std::string> apply(const UndoStep& step, const std::string& workspace, const fs::path& target) {
  std::error_code ec;
  if (step.kind == UndoStep::Remove) {
    // Looks at the name itself, so a dangling link still counts as present and is removed. A file
    // already gone needs no undo.
    if (!fs::exists(fs::symlink_status(target, ec))) return std::nullopt;
    if (!fs::remove(target, ec) || ec)
      return "Failed to remove " + step.path + ": " + (ec ? ec.message() : std::string("not removed"));
    return std::nullopt;
  }
  // With a workspace the file is written beneath it; without one the recorded path is the file.
  Status w;
  if (!workspace.empty()) {
    w = platform::write_back_in_workspace(workspace, target, step.content);
  } else {
    fs::create_directories(target.parent_path(), ec);
    w = platform::write_file_atomic(target, step.content);
  }
  if (!w) return "Failed to restore " + step.path + ": " + w.error();
  return std::nullopt;
}

}  // namespace

std::vector<UndoStep> plan_undo(const std::vector<RestoreOperation>& newest_first,
                                const std::vector<std::string>& from_snapshot) {
  std::vector<std::string> order;
  std::map<std::string, const RestoreOperation*> oldest;
  for (const auto& op : newest_first) {
    // Age is decided by id; the row order only sets the order of the steps. Rows 9 (b edited), 7
    // (a edited) and 4 (a added) give the order b, a. Row 4 replaces row 7 for a, so a is removed,
    // while b gets the content recorded in row 9.
    auto [it, fresh] = oldest.try_emplace(op.file_path, &op);
    if (fresh)
      order.push_back(op.file_path);
    else if (op.id < it->second->id)
      it->second = &op;
  }
  const std::set<std::string> snapshot(from_snapshot.begin(), from_snapshot.end());
  std::vector<UndoStep> steps;
  for (const auto& path : order) {
    const RestoreOperation& op = *oldest[path];
    // An "add" goes on even when the snapshot brought the path back, since the file did not exist
    // before its oldest selected row.
    if (snapshot.count(path) && op.action != "add") continue;
    // existed_before keeps an empty file apart from a missing one: with existed_before 1 and no
    // original content the file is written back empty, not removed.
    if (op.action == "add")
      steps.push_back({UndoStep::Remove, path, {}});
    else if (op.action == "delete" || op.existed_before != 0 || !op.original_content.empty())
      steps.push_back({UndoStep::Write, path, op.original_content});
    else  // recorded without an action, and the file did not exist before it
      steps.push_back({UndoStep::Remove, path, {}});
  }
  return steps;
}

Result<RestoreResult> restore_checkpoint(store::Connection& conn, const std::string& task_id,
                                         std::int64_t user_message_id, const std::string& mode) {
  auto task = store::get_task_place(conn, task_id);
  if (!task) return fail("Task not found: " + task.error());
  const auto& [conversation_id, workspace] = *task;

  auto role = store::message_role_in(conn, user_message_id, conversation_id);
  if (!role) return fail("Message not found in this conversation.");
  if (*role != "user") return fail("Restore is only available on user messages.");

  VR_TRY(ops, store::operations_since_message(conn, task_id, user_message_id));
  // With no rows found by message id, the message's creation time selects them instead. If that is
  // missing too, the restore goes on with nothing to undo.
  if (ops.empty()) {
    auto at = store::message_created_at(conn, user_message_id);
    if (at && !at->empty()) {
      VR_TRY(by_time, store::operations_since_time(conn, task_id, *at));
      ops = std::move(by_time);
    }
  }

  RestoreResult out;
  // A row whose path really leads outside the task's workspace (or to the app's own
  // files) is never written back, whatever put it in the log.
  std::erase_if(ops, [&](const RestoreOperation& op) {
    // Both sides are compared with links resolved, so a link inside the workspace cannot pass for
    // the place it leads to.
    const fs::path real = platform::real_path(resolve_in_workspace(workspace, op.file_path));
    bool outside = platform::is_app_private_path(real) ||
                   (!workspace.empty() && !platform::real_path_within(real, platform::real_path(workspace)));
    // A dropped row reaches neither git nor plan_undo and is not marked reverted. The error is per
    // row, so a path with three such rows is listed three times.
    if (outside) out.errors.push_back("Refusing to restore " + op.file_path + ": outside the task's workspace");
    return outside;
  });
  out.mode = mode;
  out.user_message_id = user_message_id;
  const std::string hash = store::get_checkpoint_snapshot_hash(conn, user_message_id).value_or("");
  if (!hash.empty() && !workspace.empty()) {
    std::set<std::string> distinct;
    for (const auto& op : ops) distinct.insert(op.file_path);
    if (!distinct.empty()) {
      auto repo = ensure_shadow_repo(workspace);
      // Paths come back spelled as recorded, which plan_undo relies on when it matches them
      // against the rows.
      out.files_restored =
          revert_files_to_snapshot(repo, hash, std::vector<std::string>(distinct.begin(), distinct.end()));
    }
  }

  for (const auto& step : plan_undo(ops, out.files_restored)) {
    // Recorded paths belong to the task's workspace, whatever the process's folder is.
    if (auto err = apply(step, workspace, resolve_in_workspace(workspace, step.path))) {
      out.errors.push_back(std::move(*err));
      continue;
    }
    // A path may be listed already: the snapshot brought it back and an "add" step then removed
    // it.
    if (std::find(out.files_restored.begin(), out.files_restored.end(), step.path) == out.files_restored.end())
      out.files_restored.push_back(step.path);
  }
  for (const auto& op : ops) (void)store::mark_operation_reverted(conn, op.id);
  // Counts rows, not files: three edits of one file add 3 here but a single entry to
  // files_restored.
  out.ops_reverted = static_cast<std::int64_t>(ops.size());

  // In code mode later messages and checkpoints stay, and messages_truncated remains 0.
  if (mode == kModeCodeAndConversation) {
    VR_TRY(deleted, store::delete_messages_after(conn, conversation_id, user_message_id));
    out.messages_truncated = deleted;
    (void)store::delete_checkpoints_after(conn, task_id, user_message_id);
  }
  (void)store::write_active_user_message(conn, task_id, user_message_id);
  return out;
}

}  // namespace varnel::checkpoint
