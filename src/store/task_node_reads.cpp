#include "store/task_node_reads.hpp"

#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

Result<std::int64_t> count_pending_choice_nodes(Connection& conn, const std::string& task_id) {
  return conn.query_one(
      "SELECT COUNT(*) FROM task_nodes WHERE task_id = ?1 AND node_type = 'choice' AND status = 'pending'", {task_id},
      [](const Row& r) { return r.i64(0); });
}

Result<std::vector<ChoiceRow>> completed_choice_nodes(Connection& conn, const std::string& task_id) {
  return conn.query_list("SELECT id, label, chosen_option, rationale FROM task_nodes WHERE task_id = ?1 AND "
                         "node_type = 'choice' AND status = 'completed' ORDER BY created_at DESC",
                         {task_id}, [](const Row& r) -> Result<ChoiceRow> {
                           VR_TRY(id, r.text(0));
                           return ChoiceRow{std::move(id), r.text(1).value_or(""),
                                            r.opt_text(2).value_or(std::nullopt).value_or(""),
                                            r.opt_text(3).value_or(std::nullopt).value_or("")};
                         });
}

Result<std::optional<ChoiceRow>> latest_pending_choice_node(Connection& conn, const std::string& task_id) {
  return conn.query_opt(
      "SELECT id, label FROM task_nodes WHERE task_id = ?1 AND node_type = 'choice' AND status = 'pending' ORDER BY "
      "created_at DESC LIMIT 1",
      {task_id}, [](const Row& row) -> Result<ChoiceRow> {
        VR_TRY(id, row.text(0));
        return ChoiceRow{std::move(id), row.text(1).value_or(""), {}, {}};
      });
}

Status choose_option_via_chat(Connection& conn, const std::string& task_id, const std::string& node_id,
                              const std::string& option) {
  VR_CHECK(conn.execute(
      "UPDATE task_nodes SET chosen_option = ?1, chosen_by = 'user_chat', status = 'completed' WHERE task_id = ?2 "
      "AND id = ?3",
      {option, task_id, node_id}));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> node_preferences(Connection& conn, const std::string& task_id) {
  return conn.query_list(
      "SELECT label, user_preference FROM task_nodes\n                         WHERE task_id = ?1 AND status = "
      "'pending' AND user_preference IS NOT NULL AND user_preference != ''",
      {task_id}, [](const Row& r) -> Result<std::pair<std::string, std::string>> {
        auto l = r.text(0);
        auto p = r.text(1);
        if (!l || !p) return fail("unreadable");
        return std::pair{*l, *p};
      });
}

Result<std::vector<std::pair<std::string, std::string>>> completed_node_results(Connection& conn,
                                                                                const std::string& task_id) {
  return conn.query_list(
      "SELECT label, COALESCE(result, 'Done') FROM task_nodes WHERE task_id = ?1 AND status = 'completed' ORDER BY "
      "sequence ASC",
      {task_id}, [](const Row& r) -> Result<std::pair<std::string, std::string>> {
        VR_TRY(a, r.text(0));
        return std::pair{std::move(a), r.opt_text(1).value_or(std::nullopt).value_or("")};
      });
}

Result<std::vector<std::array<std::string, 3>>> chosen_node_options(Connection& conn, const std::string& task_id) {
  return conn.query_list(
      "SELECT label, COALESCE(chosen_option,''), COALESCE(rationale,'') FROM task_nodes WHERE task_id = ?1 AND "
      "chosen_option IS NOT NULL AND chosen_option != ''",
      {task_id}, [](const Row& r) -> Result<std::array<std::string, 3>> {
        auto l = r.text(0), c = r.text(1), ra = r.text(2);
        if (!l || !c || !ra) return fail("unreadable");
        return std::array<std::string, 3>{*l, *c, *ra};
      });
}

Result<std::vector<ForestNodeRow>> forest_node_rows(Connection& conn, const std::string& task_id) {
  return conn.query_list(
      "SELECT id, parent_id, label, COALESCE(description,''), COALESCE(user_preference,''), "
      "COALESCE(node_type,'execution'), status FROM task_nodes WHERE task_id = ?1 ORDER BY sequence ASC",
      {task_id}, row_as<ForestNodeRow>);
}

}  // namespace varnel::store
