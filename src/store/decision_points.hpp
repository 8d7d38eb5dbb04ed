// Decision point rows (decision_points): the record a decision travels in and the row
// rule shared by the task listing and the single read by id. Pure functions over rows
// the caller reads under its own lock.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class Connection;
class Row;

struct DecisionPointRecord {
  std::string id;
  std::string task_id;
  std::optional<std::string> parent_id;
  std::string phase;
  std::string question;
  std::optional<std::string> context;
  std::string options_json;
  std::optional<std::string> recommendation;
  std::optional<std::string> chosen_option;
  std::string chosen_by;
  std::optional<std::string> rationale;
  std::string status;
  std::string created_at;
};
VARNEL_RECORD(DecisionPointRecord, field("id", &T::id), field("task_id", &T::task_id),
              field("parent_id", &T::parent_id), field("phase", &T::phase), field("question", &T::question),
              field("context", &T::context), field("options_json", &T::options_json),
              field("recommendation", &T::recommendation), field("chosen_option", &T::chosen_option),
              field("chosen_by", &T::chosen_by), field("rationale", &T::rationale), field("status", &T::status),
              field("created_at", &T::created_at))

// One point by id (?1), read with row_as<DecisionPointRecord>.
inline const std::string kDecisionPointById =
    "SELECT " + column_list<DecisionPointRecord>() + " FROM decision_points WHERE id = ?1";

// The task's decision points in creation order; unreadable rows are left out.
Result<std::vector<DecisionPointRecord>> list_decision_points(Connection& conn, const std::string& task_id);
// Status "decided"; an absent rationale writes NULL.
Status decide_decision_point(Connection& conn, const std::string& id, const std::string& option,
                             const std::string& chosen_by, const std::optional<std::string>& rationale);
// Only a statement that cannot be prepared fails; an unreadable row reads as none.
Result<std::optional<DecisionPointRecord>> find_decision_point(Connection& conn, const std::string& id);

// The decided points of a task, oldest first: question, chosen option, rationale.
inline constexpr std::string_view kDecidedDecisionPointsSql =
    "SELECT question, chosen_option, rationale FROM decision_points WHERE task_id = ?1 AND status = 'decided' "
    "ORDER BY created_at ASC";

}  // namespace varnel::store
