#include "store/retrospective_nodes.hpp"

#include "store/record_json.hpp"
#include "store/sqlite.hpp"
#include "store/tree_rows.hpp"

namespace varnel::store {

void to_json(ojson& j, const RetrospectiveNode& n) {
  j = ojson::object();
  j["id"] = n.id;
  j["task_id"] = n.task_id;
  j["parent_id"] = or_null(n.parent_id);
  j["label"] = n.label;
  j["description"] = or_null(n.description);
  j["node_type"] = n.node_type;
  j["status"] = n.status;
  j["choices_json"] = or_null(n.choices_json);
  j["chosen_option"] = or_null(n.chosen_option);
  j["chosen_by"] = or_null(n.chosen_by);
  j["recommendation"] = or_null(n.recommendation);
  j["files_json"] = or_null(n.files_json);
  j["verify_command"] = or_null(n.verify_command);
  j["user_preference"] = or_null(n.user_preference);
  j["rationale"] = or_null(n.rationale);
  j["result"] = or_null(n.result);
  j["sequence"] = n.sequence;
  j["created_at"] = n.created_at;
  if (n.maps_to_planned_id) j["maps_to_planned_id"] = *n.maps_to_planned_id;
  if (n.source_tool) j["source_tool"] = *n.source_tool;
}

Result<RetrospectiveNode> retrospective_node_from_row(const Row& r) {
  VR_TRY(c, detail::read_node_columns(r));
  VR_TRY(maps_to, r.opt_text(17));
  VR_TRY(source_tool, r.opt_text(18));
  VR_TRY(created_at, r.text(19));
  return RetrospectiveNode{std::move(c.id),           std::move(c.task_id),         std::move(c.parent_id),
                           std::move(c.label),        std::move(c.description),     std::move(c.node_type),
                           std::move(c.status),       std::move(c.choices_json),    std::move(c.chosen_option),
                           std::move(c.chosen_by),    std::move(c.recommendation),  std::move(c.files_json),
                           std::move(c.verify_command), std::move(c.user_preference), std::move(c.rationale),
                           std::move(c.result),       c.sequence,                   std::move(created_at),
                           std::move(maps_to),        std::move(source_tool)};
}

std::string retrospective_nodes_compact(const std::vector<RetrospectiveNode>& nodes) { return ojson(nodes).dump(); }

std::string retrospective_nodes_pretty(const std::vector<RetrospectiveNode>& nodes) {
  if (nodes.empty()) return "[]";
  return ojson(nodes).dump(2);
}

}  // namespace varnel::store
