/*
 * Keeps the log of file operations: writes rows, completes them, marks them reverted and reads
 * them back for undo, restore and summaries. A row goes in through insert_operation_row and can be
 * filled in later by complete_operation_row under the id that returned; both pass through
 * write_row, which adds long texts supplied late. Reverting only sets a flag, and the reads of
 * operation_log filter on it except list_operation_log and operation_workspace.
 */
#include "store/operation_log.hpp"

#include "store/record_json.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "store/transaction.hpp"

namespace varnel::store {

namespace {

// Ends in AND, so a condition must follow it. ?1 is taken by the task id, which leaves ?2 onward
// for the condition's own values.
constexpr std::string_view kOperationsSelect =
    "SELECT id, COALESCE(file_path,''), COALESCE(original_content,''), COALESCE(action,''), COALESCE(after_hash,''), "
    "COALESCE(existed_before,1) FROM operation_log WHERE task_id = ?1 AND reverted = 0 AND file_path IS NOT NULL AND "
    "file_path != '' AND ";

// The condition becomes part of the SQL, so it must be fixed text with its values in params.
// Newest first means a file changed by operations 3 and 7 shows 7 before 3, whose original content
// is the older one.
Result<std::vector<RestoreOperation>> select_operations(Connection& conn, std::string_view condition,
                                                        const Params& params) {
  return conn.query_list(std::string(kOperationsSelect) + std::string(condition) + " ORDER BY id DESC", params,
                         [](const Row& r) { return read_row<RestoreOperation>(r); });
}

// Runs the row's statement, and with a late content or arguments text writes each over its
// stand-in, in one transaction under a small page cache.
template <class F>
Result<std::int64_t> write_row(Connection& conn, const OperationRow& row, F statement) {
  // Without late texts the statement runs alone, with no transaction opened here and no cache
  // change.
  if (!row.late_new_content && !row.late_args_json) return statement(conn);
  // Outlives the transaction below, so the small cache covers all of it.
  LongRowCache small(conn);
  return in_transaction(conn, [&](Connection& c) -> Result<std::int64_t> {
    // The statement goes first because the overwrites need its id and an existing row.
    VR_TRY(id, statement(c));
    // Each late text is asked for just before it is written, so the content is dealt with before
    // the arguments are fetched.
    if (row.late_new_content) VR_CHECK(c.overwrite_text("operation_log", "new_content", id, row.late_new_content()));
    if (row.late_args_json) VR_CHECK(c.overwrite_text("operation_log", "args_json", id, row.late_args_json()));
    return id;
  });
}

// The short form and the long form of a new row; the long form also names its group,
// its hashes and its action.
const std::initializer_list<std::string_view> kShortRow = {
    "task_id", "tool_name", "file_path", "original_content", "new_content", "args_json", "user_message_id"};
const std::initializer_list<std::string_view> kFullRow = {
    "task_id",  "tool_name",   "file_path",  "original_content", "new_content", "args_json",
    "group_id", "before_hash", "after_hash", "existed_before",   "action",      "user_message_id"};
// Every long column is bound again, with the values the row already holds, beside the
// ones that change: SQLite rebuilds a whole row on any update, and would otherwise load
// each unchanged long column out of the old row to build the new one beside it.
const std::initializer_list<std::string_view> kCompleted = {
    "original_content", "new_content", "args_json", "before_hash", "after_hash", "existed_before", "action"};
// insert_row and complete_row replace values.back(), which hits the right column only while
// user_message_id ends the insert lists and action ends kCompleted. A new OperationRow field that
// shifts either one stops the build here.
static_assert(fields::field_index<&OperationRow::action>() == 10 &&
              fields::field_index<&OperationRow::user_message_id>() == 11);

Result<std::int64_t> insert_row(Connection& conn, const OperationRow& row,
                                std::optional<std::int64_t> user_message_id) {
  static const std::string short_sql = insert_sql<OperationRow>("operation_log", kShortRow);
  static const std::string full_sql = insert_sql<OperationRow>("operation_log", kFullRow);
  // row.full has to pick the values here and the SQL below alike, or their column counts would
  // differ.
  auto values = row_values(row, row.full ? kFullRow : kShortRow);
  values.back() = or_sql_null(user_message_id);  // the last field
  VR_CHECK(conn.execute(row.full ? full_sql : short_sql, values));
  return conn.last_insert_rowid();
}

// The action comes from existed_before and not from row.action: true gives "update", false gives
// "add". The id goes in after the seven column values because the WHERE key is the last parameter.
Status complete_row(Connection& conn, std::int64_t id, const OperationRow& row) {
  static const std::string sql = update_sql<OperationRow>("operation_log", kCompleted, "id");
  auto values = row_values(row, kCompleted);
  values.back() = std::string(row.existed_before ? "update" : "add");  // the action, last of them
  values.emplace_back(id);
  VR_CHECK(conn.execute(sql, values));
  return {};
}

// An operation's tool and path, the path "" when unreadable.
struct ToolAndPath {
  std::string tool_name;
  std::string file_path;
};
// An operation without a path keeps its place in operation_summaries this way, while an unreadable
// tool name fails its row.
VARNEL_RECORD(ToolAndPath, field("tool_name", &T::tool_name), field("file_path", &T::file_path).with<Lenient>())

}  // namespace

Result<std::int64_t> insert_operation_row(Connection& conn, const OperationRow& row,
                                          std::optional<std::int64_t> user_message_id) {
  return write_row(conn, row, [&](Connection& c) { return insert_row(c, row, user_message_id); });
}

Status complete_operation_row(Connection& conn, std::int64_t id, const OperationRow& row) {
  VR_CHECK(write_row(conn, row, [&](Connection& c) -> Result<std::int64_t> {
    VR_CHECK(complete_row(c, id, row));
    // An update yields no new row id, so the given one is passed back for write_row to place the
    // late texts.
    return id;
  }));
  return {};
}

Status mark_operation_reverted(Connection& conn, std::int64_t id) {
  VR_CHECK(conn.execute("UPDATE operation_log SET reverted = 1 WHERE id = ?1", {id}));
  return {};
}

Result<std::vector<OperationLogEntry>> list_operation_log(Connection& conn, const std::string& task_id) {
  static const std::string sql =
      "SELECT " + column_list<OperationLogEntry>() + " FROM operation_log WHERE task_id = ?1 ORDER BY created_at DESC";
  VR_TRY(stmt, conn.prepare(sql));
  VR_CHECK(stmt.bind_text(task_id));
  std::vector<OperationLogEntry> out;
  auto cur = stmt.rows();
  while (true) {
    VR_TRY(next, cur.next());
    if (!next) break;
    // Unlike query_list, a failing step fails the listing.
    if (auto e = read_row<OperationLogEntry>(*next)) out.push_back(std::move(*e));
  }
  return out;
}

// An operation already marked reverted finds no row, so it cannot be fetched for undo a second
// time.
Result<OperationUndoRow> get_undo_row(Connection& conn, std::int64_t id) {
  return conn.query_one(
      "SELECT file_path, original_content, tool_name, COALESCE(action, ''), COALESCE(after_hash, ''), "
      "COALESCE(existed_before, 1), COALESCE(group_id, ''), new_content FROM operation_log "
      "WHERE id = ?1 AND reverted = 0",
      {id}, row_as<OperationUndoRow>);
}

// The inner join needs a tasks row: without one the read fails, while a task with a NULL folder
// gives "".
Result<std::string> operation_workspace(Connection& conn, std::int64_t id) {
  return conn.query_one(
      "SELECT COALESCE(t.workspace_dir, '') FROM operation_log o JOIN tasks t ON t.id = o.task_id WHERE o.id = ?1",
      {id}, row_as<std::string>);
}

// The bound is inclusive: for message 12 the operations of 12 and 13 match and those of 11 do not.
// Operations tied to no message are left out.
Result<std::vector<RestoreOperation>> operations_since_message(Connection& conn, const std::string& task_id,
                                                               std::int64_t user_message_id) {
  return select_operations(conn, "user_message_id IS NOT NULL AND user_message_id >= ?2", {task_id, user_message_id});
}

Result<std::vector<RestoreOperation>> operations_since_time(Connection& conn, const std::string& task_id,
                                                            const std::string& created_at) {
  return select_operations(conn, "created_at >= ?2", {task_id, created_at});
}

Result<std::vector<std::string>> changed_file_paths(Connection& conn, const std::string& task_id) {
  return conn.query_list(
      "SELECT DISTINCT file_path FROM operation_log WHERE task_id = ?1 AND file_path IS NOT NULL AND file_path != '' "
      "AND reverted = 0",
      {task_id}, row_as<std::string>);
}

Result<std::vector<std::pair<std::string, std::string>>> operation_summaries(Connection& conn,
                                                                             const std::string& task_id) {
  return conn.query_list(
      "SELECT tool_name, file_path FROM operation_log WHERE task_id = ?1 AND reverted = 0 ORDER BY created_at ASC",
      {task_id}, [](const Row& r) -> Result<std::pair<std::string, std::string>> {
        VR_TRY(s, read_row<ToolAndPath>(r));
        return std::pair{std::move(s.tool_name), std::move(s.file_path)};
      });
}

Status insert_mission_tool_log(Connection& conn, const std::string& task_id, const std::string& tool_name,
                               const std::string& args_json) {
  VR_CHECK(conn.execute("INSERT INTO mission_tool_log (task_id, tool_name, args_json) VALUES (?1, ?2, ?3)",
                        {task_id, tool_name, args_json}));
  return {};
}

// Spans all tasks. The LEFT JOIN keeps operations whose task row is gone, with NULL for goal and
// workspace.
Result<std::vector<MissionFileOperation>> mission_file_operations(Connection& conn) {
  return conn.query_list(
      "SELECT o.task_id, o.tool_name, COALESCE(o.file_path,''), COALESCE(o.args_json,''), COALESCE(o.action,''), "
      "t.goal, t.workspace_dir FROM operation_log o LEFT JOIN tasks t ON t.id = o.task_id "
      "WHERE o.reverted = 0 AND o.tool_name IN "
      "('write_file','generate_image','generate_video','download_file','apply_patch') ORDER BY o.id ASC",
      {}, row_as<MissionFileOperation>);
}

}  // namespace varnel::store
