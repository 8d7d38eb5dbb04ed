// The companion inbox: tasks the companion service assigns to this desktop (`tm_inbox`)
// and the message thread of each (`tm_inbox_messages`). Store methods over DbState,
// each under one hold of the lock ("DB lock failed").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

// A declaration is enough, as DbState is only passed by reference here.
class DbState;

// One tm_inbox row. Optional fields may be NULL in the table; the plain strings need a text value
// for the row to be read.
struct InboxItem {
  std::string id;
  std::optional<std::string> remote_task_id;
  std::string goal;
  std::string priority;
  std::string from_user;
  std::string from_role;
  // get_inbox_items returns only pending, accepted and in_progress; completed and rejected also
  // occur in the table.
  std::string status;
  // Written together with result_file_path by save_inbox_result.
  std::optional<std::string> result_text;
  std::optional<std::string> result_file_path;
  std::optional<std::string> acceptance_criteria;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  // An integer flag; a NULL in the table is read as 0.
  std::int64_t room_push = 0;
  std::optional<std::string> room_members;
  // Set to 1 or 0 by set_inbox_room_joined.
  std::int64_t room_joined = 0;
  std::optional<std::string> created_at;
  // Empty until the item is completed or rejected, and cleared again by a change to another
  // status.
  std::optional<std::string> completed_at;
};
// Keep this order the same as the hand-written SELECT in get_inbox_items.
VARNEL_RECORD(InboxItem, field("id", &T::id), field("remote_task_id", &T::remote_task_id), field("goal", &T::goal),
              field("priority", &T::priority), field("from_user", &T::from_user), field("from_role", &T::from_role),
              field("status", &T::status), field("result_text", &T::result_text),
              field("result_file_path", &T::result_file_path), field("acceptance_criteria", &T::acceptance_criteria),
              field("project_id", &T::project_id), field("project_name", &T::project_name),
              field("room_push", &T::room_push), field("room_members", &T::room_members),
              field("room_joined", &T::room_joined), field("created_at", &T::created_at),
              field("completed_at", &T::completed_at))

struct InboxMessage {
  // Made by next_inbox_message_id and unique in the table.
  std::string id;
  // The id of the InboxItem this message belongs to.
  std::string inbox_id;
  // The value "vr" makes add_inbox_message advance the item's status.
  std::string sender;
  std::string msg_type;
  std::optional<std::string> content;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  // Not set by add_inbox_message, so the table's own default supplies it.
  std::optional<std::string> created_at;
};
// The names double as column names, because column_list builds the SELECT from them; renaming one
// changes the query.
VARNEL_RECORD(InboxMessage, field("id", &T::id), field("inbox_id", &T::inbox_id), field("sender", &T::sender),
              field("msg_type", &T::msg_type), field("content", &T::content), field("file_path", &T::file_path),
              field("file_name", &T::file_name), field("created_at", &T::created_at))

// "msg_" + Unix milliseconds; strictly increasing within the process, so two messages
// in one millisecond never share an id. Shared with the companion client's own writes.
std::string next_inbox_message_id();

// Open items only, newest first.
Result<std::vector<InboxItem>> get_inbox_items(const DbState& db);
// Oldest message first; an id without messages gives an empty list.
Result<std::vector<InboxMessage>> get_inbox_messages(const DbState& db, const std::string& inbox_id);
// Returns the id of the stored message.
Result<std::string> add_inbox_message(const DbState& db, const std::string& inbox_id, const std::string& sender,
                                      const std::string& msg_type, const std::optional<std::string>& content,
                                      const std::optional<std::string>& file_path,
                                      const std::optional<std::string>& file_name);
// Also sets the status to completed, whatever it was before.
Status save_inbox_result(const DbState& db, const std::string& id, const std::optional<std::string>& result_text,
                         const std::optional<std::string>& result_file_path);
Status update_inbox_goal(const DbState& db, const std::string& id, const std::string& new_goal);
// Accepts any status text and does not check that the change follows the usual order.
Status update_inbox_status(const DbState& db, const std::string& id, const std::string& status);
Status set_inbox_room_joined(const DbState& db, const std::string& id, bool joined);

}  // namespace varnel::store
