// Conversation messages as the mission loop, the tool host and the checkpoints read and
// write them, on a connection the caller has locked (never locking here): appending,
// the newest ids, the user's replies after a point, transcripts and truncation.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;

// The new message's row id. The texts are bound in place, not copied.
Result<std::int64_t> insert_message(Connection& conn, const std::string& conversation_id, std::string_view role,
                                    std::string_view content,
                                    const std::optional<std::string_view>& tool_calls = std::nullopt);

// 0 when the conversation has none.
Result<std::int64_t> newest_message_id(Connection& conn, const std::string& conversation_id);
Result<std::int64_t> newest_non_user_message_id(Connection& conn, const std::string& conversation_id);
// The user's first message after `since`, and the newest one after it.
Result<std::optional<std::string>> first_user_reply_after(Connection& conn, const std::string& conversation_id,
                                                          std::int64_t since);
Result<std::optional<std::string>> newest_user_reply_after(Connection& conn, const std::string& conversation_id,
                                                           std::int64_t since);
// The first user message after `since` with its id; unreadable content reads as "".
Result<std::optional<std::pair<std::int64_t, std::string>>> first_user_message_after(Connection& conn,
                                                                                     const std::string& conversation_id,
                                                                                     std::int64_t since);
// The newest user message with its id.
Result<std::pair<std::int64_t, std::string>> newest_user_message(Connection& conn, const std::string& conversation_id);

// The last 20 (role, content) pairs, newest first; unreadable rows are left out, a
// failing step fails the read.
Result<std::vector<std::pair<std::string, std::string>>> recent_messages_newest_first(
    Connection& conn, const std::string& conversation_id);
// A row as a chat turn replays it.
struct ChatHistoryRow {
  std::string role;
  std::string content;
  std::optional<std::string> tool_calls;
};
VARNEL_RECORD(ChatHistoryRow, field("role", &T::role), field("content", &T::content),
              field("tool_calls", &T::tool_calls))
// The newest `limit` rows, newest first; unreadable rows are left out, a failing step
// fails the read.
Result<std::vector<ChatHistoryRow>> chat_history_newest_first(Connection& conn, const std::string& conversation_id,
                                                              std::int64_t limit);
// (role, the first 8000 characters of the content, created_at), oldest first;
// unreadable rows are left out.
Result<std::vector<std::array<std::string, 3>>> message_transcript(Connection& conn,
                                                                   const std::string& conversation_id);

Result<std::string> message_role_in(Connection& conn, std::int64_t message_id, const std::string& conversation_id);
Result<std::string> message_created_at(Connection& conn, std::int64_t message_id);
// The number of messages removed.
Result<std::int64_t> delete_messages_after(Connection& conn, const std::string& conversation_id,
                                           std::int64_t message_id);

// The follow-up's history: the conversation's size and its newest rows.
// 0 when the messages cannot be counted.
std::int64_t count_conversation_messages(Connection& conn, const std::string& conversation_id);
// The newest `limit` (role, content) pairs, oldest first; a row whose role or content is
// not text is left out; a statement that cannot be prepared fails with its error.
Result<std::vector<std::pair<std::string, std::string>>> newest_messages_oldest_first(
    Connection& conn, const std::string& conversation_id, std::int64_t limit);

}  // namespace varnel::store
