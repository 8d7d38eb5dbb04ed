// Conversations and their messages (conversations, messages): listing, creating,
// deleting, reading a conversation's messages and appending one. Each operation takes
// the DbState lock for its statements; any thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class DbState;

struct Conversation {
  std::string id;
  std::string title;
  std::string created_at;
};
VARNEL_RECORD(Conversation, field("id", &T::id), field("title", &T::title), field("created_at", &T::created_at))

struct Message {
  std::optional<std::string> id;  // the row id as decimal text
  std::string conversation_id;
  std::string role;
  std::string content;
  std::optional<std::string> tool_calls;
  std::optional<std::string> created_at;
};
VARNEL_RECORD(Message, field("id", &T::id).with<IdAsText>(), field("conversation_id", &T::conversation_id),
              field("role", &T::role), field("content", &T::content), field("tool_calls", &T::tool_calls),
              field("created_at", &T::created_at))

}  // namespace varnel::store

// save_message's senders may write the record as its six fields in order.
template <>
inline constexpr bool varnel::fields::kSequenceForm<varnel::store::Message> = true;

namespace varnel::store {

Result<std::vector<Conversation>> get_conversations(const DbState& db);  // newest first
Status create_conversation(const DbState& db, const std::string& id, const std::string& title);
// Messages and conversation go together or not at all.
Status delete_conversation(const DbState& db, const std::string& id);
Result<std::vector<Message>> get_messages(const DbState& db, const std::string& conversation_id);  // oldest first
// The message's own id and created_at are ignored.
Status save_message(const DbState& db, const Message& msg);

}  // namespace varnel::store
