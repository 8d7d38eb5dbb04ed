// Conversations and their messages (conversations, messages): listing, creating,
// deleting, reading a conversation's messages and appending one. Each operation takes
// the DbState lock for its statements; any thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class DbState;

struct Conversation {
  std::string id;
  std::string title;
  std::string created_at;
};
void to_json(ojson& j, const Conversation& c);

struct Message {
  std::optional<std::string> id;  // the row id as decimal text
  std::string conversation_id;
  std::string role;
  std::string content;
  std::optional<std::string> tool_calls;
  std::optional<std::string> created_at;
};
void to_json(ojson& j, const Message& m);

Result<std::vector<Conversation>> get_conversations(const DbState& db);  // newest first
Status create_conversation(const DbState& db, const std::string& id, const std::string& title);
// Messages and conversation go together or not at all.
Status delete_conversation(const DbState& db, const std::string& id);
Result<std::vector<Message>> get_messages(const DbState& db, const std::string& conversation_id);  // oldest first
// The message's own id and created_at are ignored.
Status save_message(const DbState& db, const Message& msg);

}  // namespace varnel::store
