// Retrospective tree rows (task_retrospective_nodes): the node record, its row rule and
// its two JSON forms (compact for the front end, pretty for the tree file). Pure
// functions over rows the caller reads under its own lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"
#include "store/tree_rows.hpp"

namespace varnel::store {

struct RetrospectiveNode : detail::NodeFields {
  std::optional<std::string> maps_to_planned_id;
  std::optional<std::string> source_tool;
};
constexpr auto describe(const RetrospectiveNode*) {
  using T = RetrospectiveNode;
  using fields::field;
  return fields::record_of(
      "RetrospectiveNode",
      std::tuple_cat(
          detail::node_head_fields<T>(),
          std::tuple(field("chosen_by", &T::chosen_by), field("recommendation", &T::recommendation),
                     field("files_json", &T::files_json), field("verify_command", &T::verify_command),
                     field("user_preference", &T::user_preference), field("rationale", &T::rationale),
                     field("result", &T::result), field("sequence", &T::sequence), field("created_at", &T::created_at),
                     field("maps_to_planned_id", &T::maps_to_planned_id).omit_when_absent(),
                     field("source_tool", &T::source_tool).omit_when_absent())));
}

// One task's nodes (?1), read with row_as<RetrospectiveNode>.
inline const std::string kRetrospectiveNodeListing =
    "SELECT " + column_list<RetrospectiveNode>() +
    " FROM task_retrospective_nodes WHERE task_id = ?1 ORDER BY sequence ASC, created_at ASC";

std::string retrospective_nodes_compact(const std::vector<RetrospectiveNode>& nodes);
// Two-space indentation, "key": value; an empty list is "[]".
std::string retrospective_nodes_pretty(const std::vector<RetrospectiveNode>& nodes);

}  // namespace varnel::store
