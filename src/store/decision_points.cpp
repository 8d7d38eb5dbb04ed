#include "store/decision_points.hpp"

#include "store/record_json.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

void to_json(ojson& j, const DecisionPointRecord& d) {
  j = ojson::object();
  j["id"] = d.id;
  j["task_id"] = d.task_id;
  j["parent_id"] = or_null(d.parent_id);
  j["phase"] = d.phase;
  j["question"] = d.question;
  j["context"] = or_null(d.context);
  j["options_json"] = d.options_json;
  j["recommendation"] = or_null(d.recommendation);
  j["chosen_option"] = or_null(d.chosen_option);
  j["chosen_by"] = d.chosen_by;
  j["rationale"] = or_null(d.rationale);
  j["status"] = d.status;
  j["created_at"] = d.created_at;
}

Result<DecisionPointRecord> decision_point_from_row(const Row& r) {
  VR_TRY(id, r.text(0));
  VR_TRY(task_id, r.text(1));
  VR_TRY(parent_id, r.opt_text(2));
  VR_TRY(phase, r.text(3));
  VR_TRY(question, r.text(4));
  VR_TRY(context, r.opt_text(5));
  VR_TRY(options_json, r.text(6));
  VR_TRY(recommendation, r.opt_text(7));
  VR_TRY(chosen_option, r.opt_text(8));
  VR_TRY(chosen_by, r.text(9));
  VR_TRY(rationale, r.opt_text(10));
  VR_TRY(status, r.text(11));
  VR_TRY(created_at, r.text(12));
  return DecisionPointRecord{std::move(id),         std::move(task_id),        std::move(parent_id),
                             std::move(phase),      std::move(question),       std::move(context),
                             std::move(options_json), std::move(recommendation), std::move(chosen_option),
                             std::move(chosen_by),  std::move(rationale),      std::move(status),
                             std::move(created_at)};
}

Result<std::vector<DecisionPointRecord>> list_decision_points(Connection& conn, const std::string& task_id) {
  return conn.query_list(kDecisionPointListing, {task_id}, decision_point_from_row);
}

Status decide_decision_point(Connection& conn, const std::string& id, const std::string& option,
                             const std::string& chosen_by, const std::optional<std::string>& rationale) {
  VR_CHECK(conn.execute(
      "UPDATE decision_points\nSET chosen_option = ?1, chosen_by = ?2, rationale = ?3, status = 'decided'\nWHERE id = ?4",
      {option, chosen_by, or_sql_null(rationale), id}));
  return {};
}

Result<std::optional<DecisionPointRecord>> find_decision_point(Connection& conn, const std::string& id) {
  VR_TRY(stmt, conn.prepare(kDecisionPointById));
  (void)stmt;
  auto r = conn.query_opt(kDecisionPointById, {id}, decision_point_from_row);
  if (r && *r) return std::move(**r);
  return std::optional<DecisionPointRecord>{};
}

}  // namespace varnel::store
