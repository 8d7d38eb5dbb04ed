/*
 * Keeps the companion inbox: lists open items with their message threads, adds messages, and
 * records results, goals, statuses and room membership. Each operation holds the DbState lock
 * while it runs its SQL. An item's status moves in three ways: by a message from "vr", by a saved
 * result, or by an explicit update. Message ids come from a process-wide counter based on the
 * clock.
 */
#include "store/companion_inbox.hpp"

#include <atomic>
#include <ctime>

#include "core/clock.hpp"
#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

namespace {

std::string local_now() { return clock::format_local("%Y-%m-%d %H:%M:%S"); }

// Last stamp handed out, shared by all threads. With 1000 stored and the clock at 1000 or 990, the
// next id uses 1001.
std::atomic<std::int64_t> last_message_ms{0};

}  // namespace

std::string next_inbox_message_id() {
  // The id stays a millisecond stamp; a second message in the same millisecond (or
  // after the clock stepped back) takes the next free millisecond instead.
  return "msg_" + std::to_string(clock::increasing_stamp(last_message_ms, clock::unix_ms()));
}

Result<std::vector<InboxItem>> get_inbox_items(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  // Only the three open statuses are listed, newest first, so completed and rejected items drop
  // out. The two room flags are plain integers in InboxItem, hence the COALESCE to 0.
  return g->query_list(
      "SELECT id, remote_task_id, goal, priority, from_user, from_role, status, result_text, result_file_path, "
      "acceptance_criteria, project_id, project_name, COALESCE(room_push, 0), room_members, COALESCE(room_joined, 0), "
      "created_at, completed_at FROM tm_inbox WHERE status IN ('pending', 'accepted', 'in_progress') "
      "ORDER BY created_at DESC",
      {}, row_as<InboxItem>);
}

Result<std::vector<InboxMessage>> get_inbox_messages(const DbState& db, const std::string& inbox_id) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  static const std::string sql =
      "SELECT " + column_list<InboxMessage>() + " FROM tm_inbox_messages WHERE inbox_id = ?1 ORDER BY created_at ASC";
  return g->query_list(sql, {inbox_id}, row_as<InboxMessage>);
}

Result<std::string> add_inbox_message(const DbState& db, const std::string& inbox_id, const std::string& sender,
                                      const std::string& msg_type, const std::optional<std::string>& content,
                                      const std::optional<std::string>& file_path,
                                      const std::optional<std::string>& file_name) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  std::string id;
  Result<std::int64_t> inserted = 0;
  // Another writer of the table may have taken the stamp already: move on to the next.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt needs a fresh id, since repeating the old one would collide again.
    id = next_inbox_message_id();
    inserted = g->execute(
        "INSERT INTO tm_inbox_messages (id, inbox_id, sender, msg_type, content, file_path, file_name) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {id, inbox_id, sender, msg_type, or_sql_null(content), or_sql_null(file_path), or_sql_null(file_name)});
    // Only a clash on the message id is worth another try; success or any other error ends the
    // loop. The test relies on the wording of SQLite's message.
    if (inserted || !inserted.error().starts_with("UNIQUE constraint failed: tm_inbox_messages.id")) break;
  }
  // Also reached when all five attempts clashed; the last error is returned.
  if (!inserted) return fail(std::move(inserted.error()));
  // One message moves the item one step at most, because CASE tests the old status: the first
  // turns pending into accepted, the second accepted into in_progress. The message is already
  // stored, so the outcome of this update does not change the returned id.
  if (sender == "vr") {
    (void)g->execute(
        "UPDATE tm_inbox SET status = CASE status WHEN 'pending' THEN 'accepted' WHEN 'accepted' THEN 'in_progress' "
        "ELSE status END WHERE id = ?1",
        {inbox_id});
  }
  return id;
}

Status save_inbox_result(const DbState& db, const std::string& id, const std::optional<std::string>& result_text,
                         const std::optional<std::string>& result_file_path) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  // Sets both result columns, so an empty optional overwrites an earlier value with NULL.
  VR_CHECK(
      g->execute("UPDATE tm_inbox SET result_text = ?1, result_file_path = ?2, status = 'completed', "
                 "completed_at = CURRENT_TIMESTAMP WHERE id = ?3",
                 {or_sql_null(result_text), or_sql_null(result_file_path), id}));
  return {};
}

Status update_inbox_goal(const DbState& db, const std::string& id, const std::string& new_goal) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  VR_CHECK(g->execute("UPDATE tm_inbox SET goal = ?1 WHERE id = ?2", {new_goal, id}));
  return {};
}

Status update_inbox_status(const DbState& db, const std::string& id, const std::string& status) {
  // completed_at is written on every status change: a finished item set back to "accepted" loses
  // its completion time.
  Value completed = Null{};
  if (status == "completed" || status == "rejected") completed = local_now();
  VR_TRY(g, db.lock(kDbLockFailedLower));
  VR_CHECK(g->execute("UPDATE tm_inbox SET status = ?1, completed_at = ?2 WHERE id = ?3", {status, completed, id}));
  return {};
}

Status set_inbox_room_joined(const DbState& db, const std::string& id, bool joined) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  // SQLite has no boolean type, so the flag is stored as 0 or 1.
  VR_CHECK(g->execute("UPDATE tm_inbox SET room_joined = ?1 WHERE id = ?2",
                      {static_cast<std::int64_t>(joined ? 1 : 0), id}));
  return {};
}

}  // namespace varnel::store
