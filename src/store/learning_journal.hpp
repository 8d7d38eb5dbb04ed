// The learning journal (`learning_journal`): entries gathered during missions or saved by
// hand, saved into the journal or not. Store methods over DbState, one statement per hold
// of the lock ("DB Lock failed"). Its row reader (row_as<JournalEntry>) also serves the
// learning trail's reads of the same table.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class Connection;
class DbState;

struct JournalEntry {
  std::int64_t id = 0;
  std::optional<std::string> task_id;
  std::string category;
  std::string card_type;
  std::string title;
  std::string summary;
  std::string url;
  std::string user_note;
  bool is_saved = false;
  std::string created_at;
};
VARNEL_RECORD(JournalEntry, field("id", &T::id), field("task_id", &T::task_id), field("category", &T::category),
              field("card_type", &T::card_type).with<NullAs<"extended_reading">>(), field("title", &T::title),
              field("summary", &T::summary).with<NullAs<"">>(), field("url", &T::url).with<NullAs<"">>(),
              field("user_note", &T::user_note).with<NullAs<"">>(), field("is_saved", &T::is_saved),
              field("created_at", &T::created_at))

Result<std::vector<JournalEntry>> get_journal_entries(const DbState& db, const std::optional<std::string>& category);
Status save_to_journal(const DbState& db, std::int64_t id);
Status unsave_from_journal(const DbState& db, std::int64_t id);
Status update_journal_note(const DbState& db, std::int64_t id, const std::string& note);
Status delete_journal_entry(const DbState& db, std::int64_t id);
Status save_page_to_journal(const DbState& db, const std::string& url, const std::string& title);

// References the agent met during a task, on a connection the caller has locked.
Status add_journal_reference(Connection& conn, const std::string& task_id, const std::string& category,
                             const std::string& title, const std::string& summary, const std::string& url);
Status add_journal_card(Connection& conn, const std::string& task_id, const std::string& category,
                        const std::string& card_type, const std::string& title, const std::string& summary,
                        const std::string& url);

// The trail's backfill: the task's journal addresses, and one "extended_reading" entry.
Result<std::vector<std::string>> journal_urls(Connection& conn, const std::string& task_id);
void add_reading_reference(Connection& conn, const std::string& task_id, const std::string& title,
                           std::string_view summary, const std::string& url);

}  // namespace varnel::store
