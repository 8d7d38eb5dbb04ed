/*
 * Keeps a local copy of remote tasks in step: a fetch upserts its tasks one by one and then prunes
 * the rows it no longer names. Rows are matched by remote task id, while messages hang on the
 * local row id, so updates keep that id and deletions go through one helper that clears both
 * tables. Statement errors are swallowed here, and the counts returned cover only inbox rows that
 * really went away.
 */
#include "store/inbox_mirror.hpp"

#include <atomic>
#include <string_view>
#include <unordered_set>

#include "core/clock.hpp"
#include "store/companion_inbox.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {

// Last stamp handed out, shared by the whole process; atomic because ids may be requested from
// more than one thread.
std::atomic<std::int64_t> last_row_ms{0};

// A failed read looks like an empty list, so the deleting callers then remove nothing.
std::vector<std::string> texts(Connection& conn, std::string_view sql, const Params& params) {
  auto rows = conn.query_list(sql, params, row_as<std::string>);
  return rows ? std::move(*rows) : std::vector<std::string>{};
}

// Messages go first, while the inbox row they refer to still exists. Their result is ignored; true
// means exactly one inbox row was deleted.
bool delete_row(Connection& conn, const std::string& id) {
  (void)conn.execute("DELETE FROM tm_inbox_messages WHERE inbox_id = ?1", {id});
  auto n = conn.execute("DELETE FROM tm_inbox WHERE id = ?1", {id});
  return n && *n == 1;
}

}  // namespace

std::string next_inbox_row_id() {
  // Two rows of one fetch usually share a millisecond: the later takes the next one.
  return "inbox_" + std::to_string(clock::increasing_stamp(last_row_ms, clock::unix_ms()));
}

void upsert_mirror_task(Connection& conn, const InboxItem& task) {
  // Leaves out id, remote_task_id and room_joined, so a refresh keeps the local identity and the
  // joined state of the row.
  const std::initializer_list<std::string_view> refreshed = {
      "goal",       "priority",     "from_user", "from_role",   "status", "acceptance_criteria",
      "project_id", "project_name", "room_push", "room_members"};
  const std::initializer_list<std::string_view> inserted = {
      "id",         "remote_task_id",      "goal",       "priority",     "from_user", "from_role",
      "status",     "acceptance_criteria", "project_id", "project_name", "room_push", "room_members",
      "room_joined"};
  static const std::string update = update_sql<InboxItem>("tm_inbox", refreshed, "id");
  static const std::string insert = insert_sql<InboxItem>("tm_inbox", inserted);
  // A missing remote id is looked up as "", which in SQL never equals NULL, so a row storing NULL
  // is not matched.
  if (auto existing = inbox_id_for_remote(conn, task.remote_task_id.value_or(""))) {
    auto values = row_values(task, refreshed);
    // The row id is bound last, after the ten refreshed values, as the key of the update.
    values.emplace_back(*existing);
    (void)conn.execute(update, values);
    return;
  }
  InboxItem row = task;
  // The copy's id and room_joined are overwritten, so whatever the incoming task carried there is
  // not stored.
  row.id = next_inbox_row_id();
  row.room_joined = 0;
  (void)conn.execute(insert, row_values(row, inserted));
}

std::uint32_t prune_inbox(Connection& conn, const std::vector<std::string>& active) {
  std::uint32_t pruned = 0;
  std::vector<std::string> doomed;
  if (active.empty()) {
    doomed = texts(conn, "SELECT id FROM tm_inbox", {});
  } else {
    auto rows = conn.query_list(
        "SELECT id, remote_task_id FROM tm_inbox WHERE remote_task_id IS NOT NULL AND remote_task_id != ''", {},
        row_as<std::pair<std::string, std::string>>);
    // The set holds views into `active`, which must stay unchanged while the set is in use.
    const std::unordered_set<std::string_view> live(active.begin(), active.end());
    if (rows)
      for (auto& [id, remote] : *rows)
        if (!live.contains(remote)) doomed.push_back(id);
    for (auto& id : doomed)
      if (delete_row(conn, id)) ++pruned;
    // The list is reused for rows without a remote id, once the stale ones are gone. With active
    // {"a"} and rows "a", "b" and NULL, "b" goes in the loop above, NULL in the loop below, and
    // the result is 2.
    doomed = texts(conn, "SELECT id FROM tm_inbox WHERE remote_task_id IS NULL OR remote_task_id = ''", {});
  }
  for (auto& id : doomed)
    if (delete_row(conn, id)) ++pruned;
  return pruned;
}

std::uint32_t delete_inbox_rows_for_remote(Connection& conn, const std::string& remote_task_id) {
  std::uint32_t n = 0;
  for (auto& id : texts(conn, "SELECT id FROM tm_inbox WHERE remote_task_id = ?1", {remote_task_id}))
    if (delete_row(conn, id)) ++n;
  return n;
}

std::optional<std::string> inbox_id_for_remote(Connection& conn, const std::string& remote_task_id) {
  auto id = conn.query_opt("SELECT id FROM tm_inbox WHERE remote_task_id = ?1", {remote_task_id}, row_as<std::string>);
  if (!id || !*id || (*id)->empty()) return std::nullopt;
  return std::move(*id);
}

void add_service_message(Connection& conn, const std::string& inbox_id, const std::string& sender,
                         const std::string& update_type, const std::string& content) {
  (void)conn.execute(
      "INSERT INTO tm_inbox_messages (id, inbox_id, sender, msg_type, content) VALUES (?1, ?2, ?3, ?4, ?5)",
      {next_inbox_message_id(), inbox_id, sender, update_type, content});
  // Runs whether or not the message insert succeeded.
  if (update_type == "goal_change")
    (void)conn.execute("UPDATE tm_inbox SET goal = ?1 WHERE id = ?2", {content, inbox_id});
}

}  // namespace varnel::store
