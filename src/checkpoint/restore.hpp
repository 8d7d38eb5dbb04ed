// Checkpoint restore: rolls a task's workspace files (and, in the mode
// "code_and_conversation", its later messages and checkpoints) back to one user message.
// Runs on a connection the caller keeps locked from the first query to the last write,
// git programs and file writes included.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/operation_log.hpp"

namespace varnel::checkpoint {

inline constexpr std::string_view kModeCode = "code";
inline constexpr std::string_view kModeCodeAndConversation = "code_and_conversation";

using store::RestoreOperation;

// What one file gets to be back at the message.
struct UndoStep {
  enum Kind { Write, Remove } kind = Write;
  std::string path;     // as recorded
  std::string content;  // Write
};

// The undo of the selected rows (newest first). Each path ends as its oldest selected row
// found it, so a file changed several times returns to its state before the first
// change; a path the snapshot already brought back is only removed when it did not exist
// then. Paths come in the order of their newest row.
std::vector<UndoStep> plan_undo(const std::vector<RestoreOperation>& newest_first,
                                const std::vector<std::string>& from_snapshot);

// Shown in key-name order.
struct RestoreResult {
  std::string mode;
  std::int64_t user_message_id = 0;
  std::vector<std::string> files_restored;
  std::int64_t ops_reverted = 0;
  std::int64_t messages_truncated = 0;
  std::vector<std::string> errors;
  bool ok = true;  // a restore that fails is an error, never a result
};
VARNEL_RECORD(RestoreResult, field("errors", &T::errors), field("files_restored", &T::files_restored),
              field("messages_truncated", &T::messages_truncated), field("mode", &T::mode), field("ok", &T::ok),
              field("ops_reverted", &T::ops_reverted), field("user_message_id", &T::user_message_id))

Result<RestoreResult> restore_checkpoint(store::Connection& conn, const std::string& task_id,
                                         std::int64_t user_message_id, const std::string& mode);

}  // namespace varnel::checkpoint
