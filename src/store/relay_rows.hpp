// The relay's reads of chats.db: the on/off switch and the rows of the phone's sync
// snapshot, as records whose field lists name their columns and their JSON keys (the
// relay renders them). Each routine takes the connection its caller holds locked. In
// every list a row whose columns do not read as the listed types is left out and the
// rest is still read; a failing step ends the list.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/decision_points.hpp"

namespace varnel::store {

class Connection;

struct RelayTaskRow {
  std::string id, goal, status;
  std::optional<std::string> workspace_dir;
  std::string conversation_id, mode, interaction_mode;
  std::optional<std::int64_t> preferred_key_id;
};
VARNEL_RECORD(RelayTaskRow, field("id", &T::id), field("goal", &T::goal), field("status", &T::status),
              field("workspace_dir", &T::workspace_dir), field("conversation_id", &T::conversation_id),
              field("mode", &T::mode).as_column("COALESCE(mode, 'standard')"),
              field("interaction_mode", &T::interaction_mode).as_column("COALESCE(interaction_mode, 'agent')"),
              field("preferred_key_id", &T::preferred_key_id))

struct RelayStepRow {
  std::int64_t id = 0;
  std::string description, status;
  std::optional<std::string> result, reasoning;
};
VARNEL_RECORD(RelayStepRow, field("id", &T::id), field("description", &T::description), field("status", &T::status),
              field("result", &T::result), field("reasoning", &T::reasoning))

struct RelayMessageRow {
  std::string role, content, created_at;
};
VARNEL_RECORD(RelayMessageRow, field("role", &T::role), field("content", &T::content),
              field("created_at", &T::created_at))

struct RelayJournalRow {
  std::int64_t id = 0;
  std::optional<std::string> task_id;
  std::string category, card_type, title;
  std::optional<std::string> summary, url, user_note;
  std::int64_t is_saved = 0;
  std::string created_at;
};
VARNEL_RECORD(RelayJournalRow, field("id", &T::id), field("task_id", &T::task_id), field("category", &T::category),
              field("card_type", &T::card_type).as_column("COALESCE(card_type, 'extended_reading')"),
              field("title", &T::title), field("summary", &T::summary), field("url", &T::url),
              field("user_note", &T::user_note), field("is_saved", &T::is_saved), field("created_at", &T::created_at))

struct RelayModelRow {
  std::int64_t id = 0;
  std::string label;
};
VARNEL_RECORD(RelayModelRow, field("id", &T::id),
              field("label", &T::label).as_column("COALESCE(NULLIF(label, ''), NULLIF(model, ''), provider)"))

// True exactly for a stored "true"; an error when the key is missing or the read fails.
Result<bool> query_relay_enabled(Connection& conn);

// The ten tasks with the greatest ids (text order).
Result<std::vector<RelayTaskRow>> relay_snapshot_tasks(Connection& conn);
// The task's steps in id order; empty when the statement fails.
std::vector<RelayStepRow> relay_snapshot_steps(Connection& conn, const std::string& task_id);
// The messages of the conversation, in id order.
std::vector<RelayMessageRow> relay_snapshot_messages(Connection& conn, const std::string& conversation_id);
// The fifty newest journal entries, newest first.
Result<std::vector<RelayJournalRow>> relay_snapshot_journal(Connection& conn);
// Every decision point with its options text, oldest first; empty on failure.
std::vector<DecisionPointRecord> relay_snapshot_decisions(Connection& conn);
// The chat keys, in id order; empty on failure.
std::vector<RelayModelRow> relay_snapshot_models(Connection& conn);

}  // namespace varnel::store
