/*
 * Builds the relay's SQL and turns the rows into records. Each list statement takes its columns
 * from the same record field list that row_as reads back, so the two cannot drift apart. The
 * switch, the tasks and the journal hand a failure to the caller; the other lists turn it into an
 * empty vector.
 */
#include "store/relay_rows.hpp"

#include "store/query.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {

template <fields::Described T>
std::string select_of(std::string_view rest) {
  return "SELECT " + column_list<T>() + " " + std::string(rest);
}

template <fields::Described T>
std::vector<T> list_or_empty(Connection& conn, std::string_view sql, const Params& params) {
  // The error is dropped here, so a caller cannot tell a failed statement from one without rows.
  auto rows = conn.query_list(sql, params, row_as<T>);
  return rows ? std::move(*rows) : std::vector<T>{};
}

}  // namespace

Result<bool> query_relay_enabled(Connection& conn) {
  VR_TRY(stmt, conn.prepare("SELECT value FROM vr_config WHERE key = 'relay_enabled'"));
  VR_TRY(v, query_row_text_by_params(stmt, {}));
  return v == "true";
}

Result<std::vector<RelayTaskRow>> relay_snapshot_tasks(Connection& conn) {
  // Ids are text, so in descending order "9" comes before "10".
  return conn.query_list(select_of<RelayTaskRow>("FROM tasks ORDER BY id DESC LIMIT 10"), {}, row_as<RelayTaskRow>);
}

std::vector<RelayStepRow> relay_snapshot_steps(Connection& conn, const std::string& task_id) {
  return list_or_empty<RelayStepRow>(
      conn, select_of<RelayStepRow>("FROM task_steps WHERE task_id = ?1 ORDER BY id ASC"), {task_id});
}

std::vector<RelayMessageRow> relay_snapshot_messages(Connection& conn, const std::string& conversation_id) {
  return list_or_empty<RelayMessageRow>(
      conn, select_of<RelayMessageRow>("FROM messages WHERE conversation_id = ?1 ORDER BY id ASC"), {conversation_id});
}

Result<std::vector<RelayJournalRow>> relay_snapshot_journal(Connection& conn) {
  return conn.query_list(select_of<RelayJournalRow>("FROM learning_journal ORDER BY id DESC LIMIT 50"), {},
                         row_as<RelayJournalRow>);
}

std::vector<DecisionPointRecord> relay_snapshot_decisions(Connection& conn) {
  return list_or_empty<DecisionPointRecord>(
      conn, select_of<DecisionPointRecord>("FROM decision_points ORDER BY created_at ASC"), {});
}

std::vector<RelayModelRow> relay_snapshot_models(Connection& conn) {
  // A NULL capability counts as 'chat', but an empty string does not and leaves the key out.
  return list_or_empty<RelayModelRow>(
      conn, select_of<RelayModelRow>("FROM api_keys WHERE COALESCE(capability, 'chat') = 'chat' ORDER BY id ASC"), {});
}

}  // namespace varnel::store
