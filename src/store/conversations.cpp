/*
 * Lists, creates and deletes conversations, and reads and appends their messages. Each function
 * takes the DbState lock first and works on the connection behind that guard, which it keeps until
 * it returns.
 */
#include "store/conversations.hpp"

#include "store/db_state.hpp"
#include "store/messages.hpp"
#include "store/record_json.hpp"
#include "store/transaction.hpp"

namespace varnel::store {

Result<std::vector<Conversation>> get_conversations(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  // The columns come from the record's own field list, so the select and row_as agree on their
  // order.
  static const std::string sql =
      "SELECT " + column_list<Conversation>() + " FROM conversations ORDER BY created_at DESC";
  return g->query_list(sql, {}, row_as<Conversation>);
}

Status create_conversation(const DbState& db, const std::string& id, const std::string& title) {
  // The database gives the time.
  const std::initializer_list<std::string_view> created = {"id", "title"};
  static const std::string sql = insert_sql<Conversation>("conversations", created);
  VR_TRY(g, db.lock(kLockFailed));
  // The same `created` list picks the columns and the values. The record's empty created_at is not
  // in it, so it is never written over the database's time.
  VR_CHECK(g->execute(sql, row_values(Conversation{id, title, {}}, created)));
  return {};
}

Status delete_conversation(const DbState& db, const std::string& id) {
  VR_TRY(g, db.lock(kLockFailed));
  // A conversation a task still names is refused by its foreign key; its messages must
  // not be lost on the way, so both deletes stand or fall together.
  return in_transaction(g.conn(), [&](Connection& c) -> Status {
    VR_CHECK(c.execute("DELETE FROM messages WHERE conversation_id = ?1", {id}));
    // An id that matches no row is not an error: both deletes then remove nothing and the call
    // succeeds.
    VR_CHECK(c.execute("DELETE FROM conversations WHERE id = ?1", {id}));
    return {};
  });
}

Result<std::vector<Message>> get_messages(const DbState& db, const std::string& conversation_id) {
  VR_TRY(g, db.lock(kLockFailed));
  static const std::string sql =
      "SELECT " + column_list<Message>() + " FROM messages WHERE conversation_id = ?1 ORDER BY id ASC";
  return g->query_list(sql, {conversation_id}, row_as<Message>);
}

Status save_message(const DbState& db, const Message& msg) {
  VR_TRY(g, db.lock(kLockFailed));
  // The view borrows the text inside `msg`, which outlives the call. Absent tool calls are passed
  // as nullopt, distinct from an empty text.
  VR_CHECK(insert_message(g.conn(), msg.conversation_id, msg.role, msg.content,
                          msg.tool_calls ? std::optional<std::string_view>(*msg.tool_calls) : std::nullopt));
  return {};
}

}  // namespace varnel::store
