// The companion inbox: tasks the companion service assigns to this desktop (`tm_inbox`)
// and the message thread of each (`tm_inbox_messages`). Store methods over DbState,
// each under one hold of the lock ("DB lock failed").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class DbState;

struct InboxItem {
  std::string id;
  std::optional<std::string> remote_task_id;
  std::string goal;
  std::string priority;
  std::string from_user;
  std::string from_role;
  std::string status;
  std::optional<std::string> result_text;
  std::optional<std::string> result_file_path;
  std::optional<std::string> acceptance_criteria;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::int64_t room_push = 0;
  std::optional<std::string> room_members;
  std::int64_t room_joined = 0;
  std::optional<std::string> created_at;
  std::optional<std::string> completed_at;
};
void to_json(ojson& j, const InboxItem& i);

struct InboxMessage {
  std::string id;
  std::string inbox_id;
  std::string sender;
  std::string msg_type;
  std::optional<std::string> content;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> created_at;
};
void to_json(ojson& j, const InboxMessage& m);

// "msg_" + Unix milliseconds; strictly increasing within the process, so two messages
// in one millisecond never share an id. Shared with the companion client's own writes.
std::string next_inbox_message_id();

Result<std::vector<InboxItem>> get_inbox_items(const DbState& db);
Result<std::vector<InboxMessage>> get_inbox_messages(const DbState& db, const std::string& inbox_id);
Result<std::string> add_inbox_message(const DbState& db, const std::string& inbox_id, const std::string& sender,
                                      const std::string& msg_type, const std::optional<std::string>& content,
                                      const std::optional<std::string>& file_path,
                                      const std::optional<std::string>& file_name);
Status save_inbox_result(const DbState& db, const std::string& id, const std::optional<std::string>& result_text,
                         const std::optional<std::string>& result_file_path);
Status update_inbox_goal(const DbState& db, const std::string& id, const std::string& new_goal);
Status update_inbox_status(const DbState& db, const std::string& id, const std::string& status);
Status set_inbox_room_joined(const DbState& db, const std::string& id, bool joined);

}  // namespace varnel::store
