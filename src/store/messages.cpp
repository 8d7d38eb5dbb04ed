/*
 * Runs the SQL for a conversation's messages, one insert, one delete and a set of reads, on the
 * connection it is handed. Message ids stand for order here, so "newest", "after" and "since"
 * compare ids and not created_at. An id from newest_message_id or newest_non_user_message_id can
 * serve as `since` in the user-reply reads, which look strictly past it.
 */
#include "store/messages.hpp"

#include <algorithm>

#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {
constexpr auto kFirstI64 = row_as<std::int64_t>;
constexpr auto kFirstText = row_as<std::string>;

// A message's id and content; an unreadable content reads as "".
struct IdContent {
  std::int64_t id = 0;
  std::string content;
};
VARNEL_RECORD(IdContent, field("id", &T::id), field("content", &T::content).with<Lenient>())
}  // namespace

Result<std::int64_t> insert_message(Connection& conn, const std::string& conversation_id, std::string_view role,
                                    std::string_view content, const std::optional<std::string_view>& tool_calls) {
  // A missing tool_calls is stored as NULL, while a present but empty one is stored as an empty
  // text, so the two stay apart.
  VR_CHECK(conn.execute("INSERT INTO messages (conversation_id, role, content, tool_calls) VALUES (?1, ?2, ?3, ?4)",
                        {TextRef{conversation_id}, TextRef{role}, TextRef{content},
                         tool_calls ? Value(TextRef{*tool_calls}) : Value(Null{})}));
  // The connection holds a single last rowid, so it has to be read before another insert runs on
  // it.
  return conn.last_insert_rowid();
}

// MAX over no rows still yields one row holding NULL, so query_one finds a row and COALESCE turns
// it into 0.
Result<std::int64_t> newest_message_id(Connection& conn, const std::string& conversation_id) {
  return conn.query_one("SELECT COALESCE(MAX(id), 0) FROM messages WHERE conversation_id = ?1", {conversation_id},
                        kFirstI64);
}

// With messages 4 user, 5 assistant and 6 user this gives 5, and first_user_reply_after with 5 as
// `since` then finds message 6.
Result<std::int64_t> newest_non_user_message_id(Connection& conn, const std::string& conversation_id) {
  return conn.query_one("SELECT COALESCE(MAX(id), 0) FROM messages WHERE conversation_id = ?1 AND role != 'user'",
                        {conversation_id}, kFirstI64);
}

Result<std::optional<std::string>> first_user_reply_after(Connection& conn, const std::string& conversation_id,
                                                          std::int64_t since) {
  return conn.query_opt(
      "SELECT content FROM messages WHERE conversation_id = ?1 AND id > ?2 AND role = 'user' ORDER BY id LIMIT 1",
      {conversation_id, since}, kFirstText);
}

// With user messages 6 and 8 and `since` 5, the descending order picks 8 where
// first_user_reply_after picks 6; with `since` 8 both give nullopt, which is not an error.
Result<std::optional<std::string>> newest_user_reply_after(Connection& conn, const std::string& conversation_id,
                                                           std::int64_t since) {
  return conn.query_opt(
      "SELECT content FROM messages WHERE conversation_id = ?1 AND role = 'user' AND id > ?2 ORDER BY id DESC LIMIT 1",
      {conversation_id, since}, kFirstText);
}

Result<std::optional<std::pair<std::int64_t, std::string>>> first_user_message_after(Connection& conn,
                                                                                     const std::string& conversation_id,
                                                                                     std::int64_t since) {
  return conn.query_opt(
      "SELECT id, content FROM messages WHERE conversation_id = ?1 AND role = 'user' AND id > ?2 ORDER BY id ASC LIMIT "
      "1",
      {conversation_id, since}, [](const Row& r) -> Result<std::pair<std::int64_t, std::string>> {
        // Read through IdContent because a plain pair has no place for the lenient rule on
        // content.
        VR_TRY(m, read_row<IdContent>(r));
        return std::pair{m.id, std::move(m.content)};
      });
}

// Having no user message is an error here, not an empty optional as in first_user_message_after.
Result<std::pair<std::int64_t, std::string>> newest_user_message(Connection& conn, const std::string& conversation_id) {
  return conn.query_one(
      "SELECT id, content FROM messages WHERE conversation_id = ?1 AND role = 'user' ORDER BY id DESC LIMIT 1",
      {conversation_id}, row_as<std::pair<std::int64_t, std::string>>);
}

Result<std::vector<std::pair<std::string, std::string>>> recent_messages_newest_first(
    Connection& conn, const std::string& conversation_id) {
  // Reads whole history rows and drops tool_calls afterwards, so a row with unreadable tool_calls
  // is missing here too.
  VR_TRY(history, chat_history_newest_first(conn, conversation_id, 20));
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(history.size());
  for (auto& h : history) rows.emplace_back(std::move(h.role), std::move(h.content));
  return rows;
}

Result<std::vector<ChatHistoryRow>> chat_history_newest_first(Connection& conn, const std::string& conversation_id,
                                                              std::int64_t limit) {
  std::vector<ChatHistoryRow> rows;
  VR_TRY(st,
         conn.prepare(
             "SELECT role, content, tool_calls FROM messages WHERE conversation_id = ?1 ORDER BY id DESC LIMIT ?2"));
  VR_CHECK(st.bind({conversation_id, limit}));
  auto cur = st.rows();
  for (;;) {
    VR_TRY(r, cur.next());
    if (!r) break;
    // A row that fails to map has already used up a place in LIMIT: with a limit of 20 and 3
    // unreadable rows the result holds 17, with no older rows in their place.
    if (auto row = read_row<ChatHistoryRow>(*r)) rows.push_back(std::move(*row));
  }
  return rows;
}

Result<std::vector<std::array<std::string, 3>>> message_transcript(Connection& conn,
                                                                   const std::string& conversation_id) {
  return conn.query_list(
      "SELECT role, substr(content,1,8000), created_at FROM messages WHERE conversation_id = ?1 ORDER BY id",
      {conversation_id}, row_as<std::array<std::string, 3>>);
}

// Both ids must match, so a message of another conversation gives an error and not its role.
Result<std::string> message_role_in(Connection& conn, std::int64_t message_id, const std::string& conversation_id) {
  return conn.query_one("SELECT role FROM messages WHERE id = ?1 AND conversation_id = ?2",
                        {message_id, conversation_id}, kFirstText);
}

Result<std::string> message_created_at(Connection& conn, std::int64_t message_id) {
  return conn.query_one("SELECT created_at FROM messages WHERE id = ?1", {message_id}, kFirstText);
}

// The message itself stays: with ids 3, 4 and 5, a message_id of 3 removes 4 and 5.
Result<std::int64_t> delete_messages_after(Connection& conn, const std::string& conversation_id,
                                           std::int64_t message_id) {
  return conn.execute("DELETE FROM messages WHERE conversation_id = ?1 AND id > ?2", {conversation_id, message_id});
}

std::int64_t count_conversation_messages(Connection& conn, const std::string& conversation_id) {
  auto n = conn.query_one("SELECT COUNT(*) FROM messages WHERE conversation_id = ?1", {conversation_id}, kFirstI64);
  return n ? *n : 0;
}

Result<std::vector<std::pair<std::string, std::string>>> newest_messages_oldest_first(
    Connection& conn, const std::string& conversation_id, std::int64_t limit) {
  VR_TRY(rows,
         conn.query_list("SELECT role, content FROM messages WHERE conversation_id = ?1 ORDER BY id DESC LIMIT ?2",
                         {conversation_id, limit}, row_as<std::pair<std::string, std::string>>));
  // The query has to sort descending for LIMIT to keep the newest rows; of ids 1 to 10 with limit
  // 3 it yields 10, 9, 8, which the reversal turns into 8, 9, 10.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace varnel::store
