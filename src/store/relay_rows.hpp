// The relay's reads of chats.db: the on/off switch and the rows of the phone's sync
// snapshot, as JSON members under the column names. Each routine takes the connection
// its caller holds locked. In every list a row whose columns do not read as the listed
// types is left out and the rest is still read; a failing step ends the list.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;

// True exactly for a stored "true"; an error when the key is missing or the read fails.
Result<bool> query_relay_enabled(Connection& conn);

// The ten tasks with the greatest ids (text order), each with `id`, `goal`, `status`,
// `workspace_dir`, `conversation_id`, `mode`, `interaction_mode`, `preferred_key_id`.
Result<std::vector<json>> relay_snapshot_tasks(Connection& conn);
// The task's steps in id order; empty when the statement fails.
json relay_snapshot_steps(Connection& conn, const std::string& task_id);
// Role, content and created_at of each message of the conversation, in id order.
json relay_snapshot_messages(Connection& conn, const std::string& conversation_id);
// The fifty newest journal entries, newest first.
Result<json> relay_snapshot_journal(Connection& conn);
// Every decision point with its options text, oldest first; empty on failure.
json relay_snapshot_decisions(Connection& conn);
// The chat keys as {id, label}, in id order; empty on failure.
json relay_snapshot_models(Connection& conn);

}  // namespace varnel::store
