// Readers of the learning trail: one task's journal cards newest first, and the
// (role, content) pairs of its conversation for the reference backfill. They run on
// statements the caller prepared and bound under its own hold of the lock; an
// unreadable row or a failing step only shortens the list.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/learning_journal.hpp"

namespace varnel::store {

class Connection;
class Statement;

// Where a web search reference points: the query follows, its blanks as "+". The
// mission's capture and the trail's backfill share it, so each sees the other's rows.
inline constexpr std::string_view kSearchReferenceBase = "https://www.google.com/search?q=";

inline constexpr std::string_view kLearningTrailSql =
    "SELECT id, task_id, category, COALESCE(card_type,'extended_reading'), title, COALESCE(summary,''), "
    "COALESCE(url,''), COALESCE(user_note,''), is_saved, created_at FROM learning_journal WHERE task_id = ?1 "
    "ORDER BY id DESC";
inline constexpr std::string_view kMessageRoleContentSql =
    "SELECT role, content FROM messages WHERE conversation_id = ?1 ORDER BY id ASC";

std::vector<JournalEntry> learning_trail_rows(Statement& stmt);
std::vector<std::pair<std::string, std::string>> message_role_content_rows(Statement& stmt);

// Prepare, bind ?1 and read; a failing prepare or bind is the SQLite text.
Result<std::vector<JournalEntry>> read_learning_trail(Connection& conn, const std::string& task_id);
Result<std::vector<std::pair<std::string, std::string>>> read_message_role_content(Connection& conn,
                                                                                   const std::string& conversation_id);

}  // namespace varnel::store
