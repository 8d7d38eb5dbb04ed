#include "store/conversations.hpp"

#include "ipc/call.hpp"
#include "store/db_state.hpp"
#include "store/messages.hpp"
#include "store/record_json.hpp"
#include "store/transaction.hpp"

namespace varnel::store {

void to_json(ojson& j, const Conversation& c) {
  j = ojson::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["created_at"] = c.created_at;
}

void to_json(ojson& j, const Message& m) {
  j = ojson::object();
  j["id"] = or_null(m.id);
  j["conversation_id"] = m.conversation_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["tool_calls"] = or_null(m.tool_calls);
  j["created_at"] = or_null(m.created_at);
}

Result<Message> decode_value(const json& j, ipc::Tag<Message>) {
  if (!j.is_object()) return fail(ipc::type_mismatch(j, "struct Message"));
  Message m;
  VR_TRY(id, ipc::member<std::optional<std::string>>(j, "id"));
  VR_TRY(conversation_id, ipc::member<std::string>(j, "conversation_id"));
  VR_TRY(role, ipc::member<std::string>(j, "role"));
  VR_TRY(content, ipc::member<std::string>(j, "content"));
  VR_TRY(tool_calls, ipc::member<std::optional<std::string>>(j, "tool_calls"));
  VR_TRY(created_at, ipc::member<std::optional<std::string>>(j, "created_at"));
  return Message{std::move(id), std::move(conversation_id), std::move(role), std::move(content),
                 std::move(tool_calls), std::move(created_at)};
}

Result<std::vector<Conversation>> get_conversations(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  return g->query_list("SELECT id, title, created_at FROM conversations ORDER BY created_at DESC", {},
                       [](const Row& r) -> Result<Conversation> {
                         VR_TRY(id, r.text(0));
                         VR_TRY(title, r.text(1));
                         VR_TRY(created_at, r.text(2));
                         return Conversation{std::move(id), std::move(title), std::move(created_at)};
                       });
}

Status create_conversation(const DbState& db, const std::string& id, const std::string& title) {
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute("INSERT INTO conversations (id, title) VALUES (?1, ?2)", {id, title}));
  return {};
}

Status delete_conversation(const DbState& db, const std::string& id) {
  VR_TRY(g, db.lock(kLockFailed));
  // A conversation a task still names is refused by its foreign key; its messages must
  // not be lost on the way, so both deletes stand or fall together.
  return in_transaction(g.conn(), [&](Connection& c) -> Status {
    VR_CHECK(c.execute("DELETE FROM messages WHERE conversation_id = ?1", {id}));
    VR_CHECK(c.execute("DELETE FROM conversations WHERE id = ?1", {id}));
    return {};
  });
}

Result<std::vector<Message>> get_messages(const DbState& db, const std::string& conversation_id) {
  VR_TRY(g, db.lock(kLockFailed));
  return g->query_list(
      "SELECT id, conversation_id, role, content, tool_calls, created_at FROM messages WHERE conversation_id = ?1 "
      "ORDER BY id ASC",
      {conversation_id}, [](const Row& r) -> Result<Message> {
        VR_TRY(id, r.i64(0));
        VR_TRY(cid, r.text(1));
        VR_TRY(role, r.text(2));
        VR_TRY(content, r.text(3));
        VR_TRY(tool_calls, r.opt_text(4));
        VR_TRY(created_at, r.opt_text(5));
        return Message{std::to_string(id), std::move(cid), std::move(role), std::move(content), std::move(tool_calls),
                       std::move(created_at)};
      });
}

Status save_message(const DbState& db, const Message& msg) {
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(insert_message(g.conn(), msg.conversation_id, msg.role, msg.content,
                          msg.tool_calls ? std::optional<std::string_view>(*msg.tool_calls) : std::nullopt));
  return {};
}

}  // namespace varnel::store
