// The operation log (operation_log) and the mission tool log (mission_tool_log): the rows
// the tool dispatch writes for every file operation, and the reads of the undo, the
// checkpoint restore and the turn summary. Every function runs on a connection the
// caller has locked and never locks.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class Connection;

// One operation_log row as the dispatch writes it. The contents and arguments can be
// whole files: they are borrowed from the caller for the insert, not copied.
struct OperationRow {
  std::string task_id;
  std::string tool_name;
  std::string file_path;
  std::optional<std::string_view> original_content;
  std::optional<std::string_view> new_content;
  std::string_view args_json;
  // The long form: set when the row carries a group, an action and hashes.
  bool full = false;
  std::string group_id;
  std::string action;
  std::string before_hash;
  std::string after_hash;
  bool existed_before = true;
  std::optional<std::int64_t> user_message_id;
  // A long new content its caller lets go of while SQLite builds the row (whole, beside
  // the values bound to it): the row is written with `new_content` standing in for it
  // (any text of the same length), then this gives the content, written over the
  // stand-in before the row's transaction ends.
  std::function<std::string_view()> late_new_content;
  // The same for a long `args_json` built by the caller: `args_json` stands in for it.
  std::function<std::string_view()> late_args_json;
};
// The action and the message id come last: the writers set their values apart from the row's.
VARNEL_RECORD(OperationRow, field("task_id", &T::task_id), field("tool_name", &T::tool_name),
              field("file_path", &T::file_path), field("original_content", &T::original_content).with<Borrowed>(),
              field("new_content", &T::new_content).with<Borrowed>(),
              field("args_json", &T::args_json).with<Borrowed>(), field("group_id", &T::group_id),
              field("before_hash", &T::before_hash), field("after_hash", &T::after_hash),
              field("existed_before", &T::existed_before), field("action", &T::action),
              field("user_message_id", &T::user_message_id))
// The new row's id; the row is tied to `user_message_id`, not to the row's own field.
Result<std::int64_t> insert_operation_row(Connection& conn, const OperationRow& row,
                                          std::optional<std::int64_t> user_message_id);
// Adds the hashes and the action to a before-edit row; `row` holds the row's contents and
// arguments as inserted and the new content. The action is "update" when the file existed
// before, else "add".
Status complete_operation_row(Connection& conn, std::int64_t id, const OperationRow& row);
Status mark_operation_reverted(Connection& conn, std::int64_t id);

struct OperationLogEntry {
  std::int64_t id = 0;
  std::string tool_name;
  std::string file_path;
  std::string created_at;
  bool reverted = false;
  std::string args_json;
};
VARNEL_RECORD(OperationLogEntry, field("id", &T::id), field("tool_name", &T::tool_name),
              field("file_path", &T::file_path).with<Lenient>(), field("created_at", &T::created_at).with<Lenient>(),
              field("reverted", &T::reverted).with<OneIsTrue>(),
              field("args_json", &T::args_json).as_column("COALESCE(args_json, '')").with<Lenient>())
// Newest first; rows without a readable id or tool name are left out.
Result<std::vector<OperationLogEntry>> list_operation_log(Connection& conn, const std::string& task_id);

// One row not yet reverted, as the undo reads it.
struct OperationUndoRow {
  std::string file_path;
  std::string original_content;
  std::string tool_name;
  std::string action;
  std::string after_hash;
  std::int64_t existed_before = 1;
  std::string group_id;
  std::optional<std::string> new_content;
};
// The path and the tool are required; the others read as their defaults when unreadable.
VARNEL_RECORD(OperationUndoRow, field("file_path", &T::file_path),
              field("original_content", &T::original_content).with<Lenient>(), field("tool_name", &T::tool_name),
              field("action", &T::action).with<Lenient>(), field("after_hash", &T::after_hash).with<Lenient>(),
              field("existed_before", &T::existed_before).with<OrDefault<std::int64_t{1}>>(),
              field("group_id", &T::group_id).with<Lenient>(), field("new_content", &T::new_content).with<Lenient>())
Result<OperationUndoRow> get_undo_row(Connection& conn, std::int64_t id);
// The workspace of the row's task, "" when it has none.
Result<std::string> operation_workspace(Connection& conn, std::int64_t id);

// One row not yet reverted, as the checkpoint restore reads it.
struct RestoreOperation {
  std::int64_t id = 0;
  std::string file_path;
  std::string original_content;
  std::string action;  // "add", "update", "delete", or "" in rows recorded without one
  std::string after_hash;
  std::int64_t existed_before = 1;
};
VARNEL_RECORD(RestoreOperation, fields::field("id", &T::id), fields::field("file_path", &T::file_path),
              fields::field("original_content", &T::original_content), fields::field("action", &T::action),
              fields::field("after_hash", &T::after_hash), fields::field("existed_before", &T::existed_before))
// A task's rows with a path, newest first: those of the message and later ones, or
// those recorded since `created_at`.
Result<std::vector<RestoreOperation>> operations_since_message(Connection& conn, const std::string& task_id,
                                                               std::int64_t user_message_id);
Result<std::vector<RestoreOperation>> operations_since_time(Connection& conn, const std::string& task_id,
                                                            const std::string& created_at);
// The distinct paths of a task's rows not yet reverted.
Result<std::vector<std::string>> changed_file_paths(Connection& conn, const std::string& task_id);
// (tool name, path or "") of a task's rows not yet reverted, oldest first.
Result<std::vector<std::pair<std::string, std::string>>> operation_summaries(Connection& conn,
                                                                             const std::string& task_id);

// One file-producing operation of any mission not yet reverted, with its task's goal and
// workspace, as the asset indexing reads it.
struct MissionFileOperation {
  std::string task_id;
  std::string tool_name;
  std::string file_path;  // "" when the row has none
  std::string args_json;  // "" when the row has none
  std::optional<std::string> action;
  std::optional<std::string> goal;
  std::optional<std::string> workspace_dir;
};
VARNEL_RECORD(MissionFileOperation, fields::field("task_id", &T::task_id), fields::field("tool_name", &T::tool_name),
              fields::field("file_path", &T::file_path), fields::field("args_json", &T::args_json),
              fields::field("action", &T::action), fields::field("goal", &T::goal),
              fields::field("workspace_dir", &T::workspace_dir))
// Rows of write_file, generate_image, generate_video, download_file and apply_patch in
// log order; a row that cannot be read is left out.
Result<std::vector<MissionFileOperation>> mission_file_operations(Connection& conn);

Status insert_mission_tool_log(Connection& conn, const std::string& task_id, const std::string& tool_name,
                               const std::string& args_json);

}  // namespace varnel::store
