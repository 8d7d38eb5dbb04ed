// The inbox's mirror of the companion service's assigned tasks (`tm_inbox`, with the
// messages of each row in `tm_inbox_messages`): the writes of a fetch, of a revoke and
// of the service's task updates. Every routine takes the connection its caller already
// holds locked; single statement failures are passed over, as the mirror's callers
// count what took and go on.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::store {

class Connection;
struct InboxItem;

// "inbox_" + Unix milliseconds; strictly increasing within the process.
std::string next_inbox_row_id();

// Refreshes the row of the task's remote_task_id from its goal to its room_members, or
// inserts one (with a new id, room_joined 0) when none is found; its other members are
// not written.
void upsert_mirror_task(Connection& conn, const InboxItem& task);
// Deletes every row (with its messages) whose remote task id is not among `active`,
// and every row without one; with no active id, every row. Rows actually deleted.
std::uint32_t prune_inbox(Connection& conn, const std::vector<std::string>& active);
// Deletes the rows (with their messages) of one remote task; rows deleted.
std::uint32_t delete_inbox_rows_for_remote(Connection& conn, const std::string& remote_task_id);
// The first row's id for a remote task; nullopt for none, a failed read or an empty id.
std::optional<std::string> inbox_id_for_remote(Connection& conn, const std::string& remote_task_id);
// The service's message on a row; a "goal_change" also replaces the row's goal.
void add_service_message(Connection& conn, const std::string& inbox_id, const std::string& sender,
                         const std::string& update_type, const std::string& content);

}  // namespace varnel::store
