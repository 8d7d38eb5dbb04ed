// The learning journal (`learning_journal`): entries gathered during missions or saved by
// hand, saved into the journal or not. Store methods over DbState, one statement per hold
// of the lock ("DB Lock failed"). `journal_entry_from_row` is shared with the learning
// trail's reads of the same table.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;
class DbState;
class Row;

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
void to_json(ojson& j, const JournalEntry& e);

// The ten columns of JournalEntry in field order; NULL card_type reads "extended_reading",
// NULL summary, url and user_note read "".
inline constexpr std::string_view kJournalEntryColumns =
    "id, task_id, category, card_type, title, summary, url, user_note, is_saved, created_at";
Result<JournalEntry> journal_entry_from_row(const Row& r);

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

}  // namespace varnel::store
