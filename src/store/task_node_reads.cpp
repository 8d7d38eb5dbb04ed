/*
 * Turns one task's tree nodes into records, pairs and arrays for the mission code, with one SELECT
 * per question asked. The one write is choose_option_via_chat, which moves a choice from pending
 * to completed: the node then leaves the pending count and turns up among the completed choices.
 * Rows are read through field lists, so a select list has to keep the column order of the record
 * that reads it.
 */
#include "store/task_node_reads.hpp"

#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {
// A node's id and label, the label "" when unreadable.
struct NodeIdLabel {
  std::string id;
  std::string label;
};
VARNEL_RECORD(NodeIdLabel, field("id", &T::id), field("label", &T::label).with<Lenient>())

// A completed node's label and result, the result "" when unreadable.
struct NodeResult {
  std::string label;
  std::string result;
};
VARNEL_RECORD(NodeResult, field("label", &T::label), field("result", &T::result).with<Lenient>())
}  // namespace

Result<std::int64_t> count_pending_choice_nodes(Connection& conn, const std::string& task_id) {
  return conn.query_one(
      "SELECT COUNT(*) FROM task_nodes WHERE task_id = ?1 AND node_type = 'choice' AND status = 'pending'", {task_id},
      row_as<std::int64_t>);
}

// Newest goes by created_at, not by when the choice was answered, so an old question answered a
// moment ago still comes last.
Result<std::vector<ChoiceRow>> completed_choice_nodes(Connection& conn, const std::string& task_id) {
  return conn.query_list(
      "SELECT id, label, chosen_option, rationale FROM task_nodes WHERE task_id = ?1 AND "
      "node_type = 'choice' AND status = 'completed' ORDER BY created_at DESC",
      {task_id}, row_as<ChoiceRow>);
}

Result<std::optional<ChoiceRow>> latest_pending_choice_node(Connection& conn, const std::string& task_id) {
  return conn.query_opt(
      "SELECT id, label FROM task_nodes WHERE task_id = ?1 AND node_type = 'choice' AND status = 'pending' ORDER BY "
      "created_at DESC LIMIT 1",
      {task_id}, [](const Row& row) -> Result<ChoiceRow> {
        // Only id and label are selected, too few columns for ChoiceRow, so a two-field record
        // reads the row and option and rationale stay empty.
        VR_TRY(n, read_row<NodeIdLabel>(row));
        return ChoiceRow{std::move(n.id), std::move(n.label), {}, {}};
      });
}

Status choose_option_via_chat(Connection& conn, const std::string& task_id, const std::string& node_id,
                              const std::string& option) {
  // One statement sets option, origin and status together, so no reader sees the choice completed
  // without its option.
  VR_CHECK(conn.execute(
      "UPDATE task_nodes SET chosen_option = ?1, chosen_by = 'user_chat', status = 'completed' WHERE task_id = ?2 "
      "AND id = ?3",
      {option, task_id, node_id}));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> node_preferences(Connection& conn,
                                                                          const std::string& task_id) {
  return conn.query_list(
      "SELECT label, user_preference FROM task_nodes\n                         WHERE task_id = ?1 AND status = "
      "'pending' AND user_preference IS NOT NULL AND user_preference != ''",
      {task_id}, row_as<std::pair<std::string, std::string>>);
}

Result<std::vector<std::pair<std::string, std::string>>> completed_node_results(Connection& conn,
                                                                                const std::string& task_id) {
  // COALESCE puts in 'Done' only for NULL; a result stored as empty text comes back empty.
  return conn.query_list(
      "SELECT label, COALESCE(result, 'Done') FROM task_nodes WHERE task_id = ?1 AND status = 'completed' ORDER BY "
      "sequence ASC",
      {task_id}, [](const Row& r) -> Result<std::pair<std::string, std::string>> {
        VR_TRY(n, read_row<NodeResult>(r));
        return std::pair{std::move(n.label), std::move(n.result)};
      });
}

Result<std::vector<std::array<std::string, 3>>> chosen_node_options(Connection& conn, const std::string& task_id) {
  // Status and node type are not checked: a non-empty chosen_option is all that counts. A NULL
  // rationale reads as "".
  return conn.query_list(
      "SELECT label, COALESCE(chosen_option,''), COALESCE(rationale,'') FROM task_nodes WHERE task_id = ?1 AND "
      "chosen_option IS NOT NULL AND chosen_option != ''",
      {task_id}, row_as<std::array<std::string, 3>>);
}

Result<std::vector<ForestNodeRow>> forest_node_rows(Connection& conn, const std::string& task_id) {
  // COALESCE covers the columns whose fields are plain strings and may be NULL, which would
  // otherwise make the row unreadable and drop the node. parent_id is optional and passes through
  // as NULL.
  return conn.query_list(
      "SELECT id, parent_id, label, COALESCE(description,''), COALESCE(user_preference,''), "
      "COALESCE(node_type,'execution'), status FROM task_nodes WHERE task_id = ?1 ORDER BY sequence ASC",
      {task_id}, row_as<ForestNodeRow>);
}

}  // namespace varnel::store
