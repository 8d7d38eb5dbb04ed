/*
 * Reads and edits journal entries, and adds new ones from the browser or from a running task.
 * Functions taking a DbState lock it themselves, while those taking a Connection work under the
 * caller's lock. Inserts name the columns they write, and the same list drives both the SQL and
 * the bound values, so the two stay aligned. Columns not named get the table's defaults.
 */
#include "store/learning_journal.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

namespace {
// Locks, runs one statement and reports only its failure. The row count is dropped, so an id that
// matches nothing still counts as success.
Status run_one(const DbState& db, std::string_view sql, const Params& params) {
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_CHECK(g->execute(sql, params));
  return {};
}
}  // namespace

Result<std::vector<JournalEntry>> get_journal_entries(const DbState& db, const std::optional<std::string>& category) {
  VR_TRY(g, db.lock(kDbLockFailed));
  // Column names come from the record itself, so the reader and the SELECT follow the same field
  // order. Entries that are not saved are left out, whichever category is asked for.
  std::string sql = "SELECT " + column_list<JournalEntry>() + " FROM learning_journal WHERE is_saved = 1";
  if (category) return g->query_list(sql + " AND category = ?1 ORDER BY id DESC", {*category}, row_as<JournalEntry>);
  return g->query_list(sql + " ORDER BY id DESC", {}, row_as<JournalEntry>);
}

Status save_to_journal(const DbState& db, std::int64_t id) {
  return run_one(db, "UPDATE learning_journal SET is_saved = 1 WHERE id = ?1", {id});
}

Status unsave_from_journal(const DbState& db, std::int64_t id) {
  // Only clears the flag: the row and its note remain, and saving again brings the entry back.
  return run_one(db, "UPDATE learning_journal SET is_saved = 0 WHERE id = ?1", {id});
}

Status update_journal_note(const DbState& db, std::int64_t id, const std::string& note) {
  return run_one(db, "UPDATE learning_journal SET user_note = ?1 WHERE id = ?2", {note, id});
}

Status delete_journal_entry(const DbState& db, std::int64_t id) {
  return run_one(db, "DELETE FROM learning_journal WHERE id = ?1", {id});
}

Status save_page_to_journal(const DbState& db, const std::string& url, const std::string& title) {
  // card_type is not listed, so the empty string in the record is not written. task_id is listed
  // and stays unset, as the page belongs to no task.
  const std::initializer_list<std::string_view> saved = {"task_id", "category", "title", "summary", "url", "is_saved"};
  static const std::string sql = insert_sql<JournalEntry>("learning_journal", saved);
  JournalEntry e;
  e.category = "extended_reading", e.title = title, e.summary = "Manually saved from browser", e.url = url;
  // Set at once, so the page shows up in get_journal_entries without a separate save.
  e.is_saved = true;
  return run_one(db, sql, row_values(e, saved));
}

}  // namespace varnel::store

namespace varnel::store {

namespace {

// Fills the fields shared by references and cards. The others keep their initial values, which
// reach the table only if the insert's column list names them.
JournalEntry journal_entry(const std::string& task_id, const std::string& category, const std::string& title,
                           const std::string& summary, const std::string& url) {
  JournalEntry e;
  e.task_id = task_id, e.category = category, e.title = title, e.summary = summary, e.url = url;
  return e;
}

}  // namespace

Status add_journal_reference(Connection& conn, const std::string& task_id, const std::string& category,
                             const std::string& title, const std::string& summary, const std::string& url) {
  // is_saved is not among the columns, so the table's default decides it, not the false in the
  // record.
  const std::initializer_list<std::string_view> reference = {"task_id", "category", "title", "summary", "url"};
  static const std::string sql = insert_sql<JournalEntry>("learning_journal", reference);
  VR_CHECK(conn.execute(sql, row_values(journal_entry(task_id, category, title, summary, url), reference)));
  return {};
}

Status add_journal_card(Connection& conn, const std::string& task_id, const std::string& category,
                        const std::string& card_type, const std::string& title, const std::string& summary,
                        const std::string& url) {
  const std::initializer_list<std::string_view> card = {"task_id", "category", "card_type", "title", "summary", "url"};
  static const std::string sql = insert_sql<JournalEntry>("learning_journal", card);
  auto e = journal_entry(task_id, category, title, summary, url);
  // Set after the shared fields; the column list above includes card_type, so this value is
  // written.
  e.card_type = card_type;
  VR_CHECK(conn.execute(sql, row_values(e, card)));
  return {};
}

Result<std::vector<std::string>> journal_urls(Connection& conn, const std::string& task_id) {
  // Covers the task's entries whether saved or not, and may repeat an address, since nothing
  // removes duplicates.
  return conn.query_list("SELECT url FROM learning_journal WHERE task_id = ?1", {TextRef{task_id}},
                         row_as<std::string>);
}

// A failed insert is ignored, so one bad entry does not interrupt the caller, which also gets no
// sign of it.
void add_reading_reference(Connection& conn, const std::string& task_id, const std::string& title,
                           std::string_view summary, const std::string& url) {
  (void)conn.execute(
      "INSERT INTO learning_journal (task_id, category, title, summary, url) VALUES (?1, 'extended_reading', ?2, ?3, "
      "?4)",
      {TextRef{task_id}, TextRef{title}, TextRef{summary}, TextRef{url}});
}

}  // namespace varnel::store
