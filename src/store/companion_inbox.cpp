#include "store/companion_inbox.hpp"

#include <atomic>
#include <ctime>

#include "core/clock.hpp"
#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

namespace {

Result<InboxItem> item_from_row(const Row& r) {
  InboxItem i;
  VR_TRY(id, r.text(0));
  i.id = std::move(id);
  VR_TRY(remote, r.opt_text(1));
  i.remote_task_id = std::move(remote);
  VR_TRY(goal, r.text(2));
  i.goal = std::move(goal);
  VR_TRY(priority, r.text(3));
  i.priority = std::move(priority);
  VR_TRY(from_user, r.text(4));
  i.from_user = std::move(from_user);
  VR_TRY(from_role, r.text(5));
  i.from_role = std::move(from_role);
  VR_TRY(status, r.text(6));
  i.status = std::move(status);
  VR_TRY(result_text, r.opt_text(7));
  i.result_text = std::move(result_text);
  VR_TRY(result_file, r.opt_text(8));
  i.result_file_path = std::move(result_file);
  VR_TRY(criteria, r.opt_text(9));
  i.acceptance_criteria = std::move(criteria);
  VR_TRY(project_id, r.opt_text(10));
  i.project_id = std::move(project_id);
  VR_TRY(project_name, r.opt_text(11));
  i.project_name = std::move(project_name);
  VR_TRY(push, r.i64(12));
  i.room_push = push;
  VR_TRY(members, r.opt_text(13));
  i.room_members = std::move(members);
  VR_TRY(joined, r.i64(14));
  i.room_joined = joined;
  VR_TRY(created, r.opt_text(15));
  i.created_at = std::move(created);
  VR_TRY(completed, r.opt_text(16));
  i.completed_at = std::move(completed);
  return i;
}

Result<InboxMessage> inbox_message_from_row(const Row& r) {
  InboxMessage m;
  VR_TRY(id, r.text(0));
  m.id = std::move(id);
  VR_TRY(inbox, r.text(1));
  m.inbox_id = std::move(inbox);
  VR_TRY(sender, r.text(2));
  m.sender = std::move(sender);
  VR_TRY(type, r.text(3));
  m.msg_type = std::move(type);
  VR_TRY(content, r.opt_text(4));
  m.content = std::move(content);
  VR_TRY(path, r.opt_text(5));
  m.file_path = std::move(path);
  VR_TRY(name, r.opt_text(6));
  m.file_name = std::move(name);
  VR_TRY(created, r.opt_text(7));
  m.created_at = std::move(created);
  return m;
}

std::string local_now() { return clock::format_local("%Y-%m-%d %H:%M:%S"); }

std::atomic<std::int64_t> last_message_ms{0};

}  // namespace

void to_json(ojson& j, const InboxItem& i) {
  j = ojson::object();
  j["id"] = i.id;
  j["remote_task_id"] = or_null(i.remote_task_id);
  j["goal"] = i.goal;
  j["priority"] = i.priority;
  j["from_user"] = i.from_user;
  j["from_role"] = i.from_role;
  j["status"] = i.status;
  j["result_text"] = or_null(i.result_text);
  j["result_file_path"] = or_null(i.result_file_path);
  j["acceptance_criteria"] = or_null(i.acceptance_criteria);
  j["project_id"] = or_null(i.project_id);
  j["project_name"] = or_null(i.project_name);
  j["room_push"] = i.room_push;
  j["room_members"] = or_null(i.room_members);
  j["room_joined"] = i.room_joined;
  j["created_at"] = or_null(i.created_at);
  j["completed_at"] = or_null(i.completed_at);
}

void to_json(ojson& j, const InboxMessage& m) {
  j = ojson::object();
  j["id"] = m.id;
  j["inbox_id"] = m.inbox_id;
  j["sender"] = m.sender;
  j["msg_type"] = m.msg_type;
  j["content"] = or_null(m.content);
  j["file_path"] = or_null(m.file_path);
  j["file_name"] = or_null(m.file_name);
  j["created_at"] = or_null(m.created_at);
}

std::string next_inbox_message_id() {
  // The id stays a millisecond stamp; a second message in the same millisecond (or
  // after the clock stepped back) takes the next free millisecond instead.
  std::int64_t now = clock::unix_ms();
  std::int64_t prev = last_message_ms.load();
  std::int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last_message_ms.compare_exchange_weak(prev, next));
  return "msg_" + std::to_string(next);
}

Result<std::vector<InboxItem>> get_inbox_items(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  return g->query_list(
      "SELECT id, remote_task_id, goal, priority, from_user, from_role, status, result_text, result_file_path, "
      "acceptance_criteria, project_id, project_name, COALESCE(room_push, 0), room_members, COALESCE(room_joined, 0), "
      "created_at, completed_at FROM tm_inbox WHERE status IN ('pending', 'accepted', 'in_progress') "
      "ORDER BY created_at DESC",
      {}, item_from_row);
}

Result<std::vector<InboxMessage>> get_inbox_messages(const DbState& db, const std::string& inbox_id) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  return g->query_list(
      "SELECT id, inbox_id, sender, msg_type, content, file_path, file_name, created_at FROM tm_inbox_messages "
      "WHERE inbox_id = ?1 ORDER BY created_at ASC",
      {inbox_id}, inbox_message_from_row);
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
    id = next_inbox_message_id();
    inserted = g->execute(
        "INSERT INTO tm_inbox_messages (id, inbox_id, sender, msg_type, content, file_path, file_name) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {id, inbox_id, sender, msg_type, or_sql_null(content), or_sql_null(file_path), or_sql_null(file_name)});
    if (inserted || !inserted.error().starts_with("UNIQUE constraint failed: tm_inbox_messages.id")) break;
  }
  if (!inserted) return fail(std::move(inserted.error()));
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
  Value completed = Null{};
  if (status == "completed" || status == "rejected") completed = local_now();
  VR_TRY(g, db.lock(kDbLockFailedLower));
  VR_CHECK(g->execute("UPDATE tm_inbox SET status = ?1, completed_at = ?2 WHERE id = ?3", {status, completed, id}));
  return {};
}

Status set_inbox_room_joined(const DbState& db, const std::string& id, bool joined) {
  VR_TRY(g, db.lock(kDbLockFailedLower));
  VR_CHECK(g->execute("UPDATE tm_inbox SET room_joined = ?1 WHERE id = ?2",
                      {static_cast<std::int64_t>(joined ? 1 : 0), id}));
  return {};
}

}  // namespace varnel::store
