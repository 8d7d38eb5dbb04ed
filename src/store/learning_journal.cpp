#include "store/learning_journal.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

namespace {
Result<std::string> text_or(const Row& r, int i, std::string_view fallback) {
  VR_TRY(v, r.opt_text(i));
  return v ? std::move(*v) : std::string(fallback);
}

Status run_one(const DbState& db, std::string_view sql, const Params& params) {
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_CHECK(g->execute(sql, params));
  return {};
}
}  // namespace

void to_json(ojson& j, const JournalEntry& e) {
  j = ojson::object();
  j["id"] = e.id;
  j["task_id"] = or_null(e.task_id);
  j["category"] = e.category;
  j["card_type"] = e.card_type;
  j["title"] = e.title;
  j["summary"] = e.summary;
  j["url"] = e.url;
  j["user_note"] = e.user_note;
  j["is_saved"] = e.is_saved;
  j["created_at"] = e.created_at;
}

Result<JournalEntry> journal_entry_from_row(const Row& r) {
  JournalEntry e;
  VR_TRY(id, r.i64(0));
  e.id = id;
  VR_TRY(task, r.opt_text(1));
  e.task_id = std::move(task);
  VR_TRY(category, r.text(2));
  e.category = std::move(category);
  VR_TRY(card_type, text_or(r, 3, "extended_reading"));
  e.card_type = std::move(card_type);
  VR_TRY(title, r.text(4));
  e.title = std::move(title);
  VR_TRY(summary, text_or(r, 5, ""));
  e.summary = std::move(summary);
  VR_TRY(url, text_or(r, 6, ""));
  e.url = std::move(url);
  VR_TRY(note, text_or(r, 7, ""));
  e.user_note = std::move(note);
  VR_TRY(saved, r.i32(8));
  e.is_saved = saved != 0;
  VR_TRY(created, r.text(9));
  e.created_at = std::move(created);
  return e;
}

Result<std::vector<JournalEntry>> get_journal_entries(const DbState& db, const std::optional<std::string>& category) {
  VR_TRY(g, db.lock(kDbLockFailed));
  std::string sql = "SELECT " + std::string(kJournalEntryColumns) + " FROM learning_journal WHERE is_saved = 1";
  if (category) return g->query_list(sql + " AND category = ?1 ORDER BY id DESC", {*category}, journal_entry_from_row);
  return g->query_list(sql + " ORDER BY id DESC", {}, journal_entry_from_row);
}

Status save_to_journal(const DbState& db, std::int64_t id) {
  return run_one(db, "UPDATE learning_journal SET is_saved = 1 WHERE id = ?1", {id});
}

Status unsave_from_journal(const DbState& db, std::int64_t id) {
  return run_one(db, "UPDATE learning_journal SET is_saved = 0 WHERE id = ?1", {id});
}

Status update_journal_note(const DbState& db, std::int64_t id, const std::string& note) {
  return run_one(db, "UPDATE learning_journal SET user_note = ?1 WHERE id = ?2", {note, id});
}

Status delete_journal_entry(const DbState& db, std::int64_t id) {
  return run_one(db, "DELETE FROM learning_journal WHERE id = ?1", {id});
}

Status save_page_to_journal(const DbState& db, const std::string& url, const std::string& title) {
  return run_one(db,
                 "INSERT INTO learning_journal (task_id, category, title, summary, url, is_saved) "
                 "VALUES (NULL, 'extended_reading', ?1, 'Manually saved from browser', ?2, 1)",
                 {title, url});
}

}  // namespace varnel::store

namespace varnel::store {

Status add_journal_reference(Connection& conn, const std::string& task_id, const std::string& category,
                             const std::string& title, const std::string& summary, const std::string& url) {
  VR_CHECK(conn.execute("INSERT INTO learning_journal (task_id, category, title, summary, url) VALUES (?1,?2,?3,?4,?5)",
                        {task_id, category, title, summary, url}));
  return {};
}

Status add_journal_card(Connection& conn, const std::string& task_id, const std::string& category,
                        const std::string& card_type, const std::string& title, const std::string& summary,
                        const std::string& url) {
  VR_CHECK(conn.execute(
      "INSERT INTO learning_journal (task_id, category, card_type, title, summary, url) VALUES (?1,?2,?3,?4,?5,?6)",
      {task_id, category, card_type, title, summary, url}));
  return {};
}

}  // namespace varnel::store
