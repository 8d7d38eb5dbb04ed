// Delegated subtasks (delegation_subtasks): the record, the listing the front end reads,
// and the two writes the mission code makes on a connection it has already locked.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;
class DbState;

struct DelegationSubtaskRecord {
  std::string id;
  std::string task_id;
  std::optional<std::string> tool_call_id;
  std::string from_agent;
  std::string owner_agent;
  std::string description;
  std::string status;
  std::string required_artifacts_json;
  std::string action_trail_json;
  std::optional<std::string> result;
  std::optional<std::string> failure_reason;
  std::string created_at;
  std::string updated_at;
};
VARNEL_RECORD(DelegationSubtaskRecord, field("id", &T::id), field("task_id", &T::task_id),
              field("tool_call_id", &T::tool_call_id), field("from_agent", &T::from_agent),
              field("owner_agent", &T::owner_agent), field("description", &T::description), field("status", &T::status),
              field("required_artifacts_json", &T::required_artifacts_json),
              field("action_trail_json", &T::action_trail_json), field("result", &T::result),
              field("failure_reason", &T::failure_reason), field("created_at", &T::created_at),
              field("updated_at", &T::updated_at))

Result<std::vector<DelegationSubtaskRecord>> get_delegation_subtasks(const DbState& db, const std::string& task_id);

// Status "running", an empty action trail.
Status insert_delegation_subtask(Connection& conn, const std::string& id, const std::string& task_id,
                                 const std::optional<std::string>& tool_call_id, const std::string& from_agent,
                                 const std::string& owner_agent, const std::string& description,
                                 const std::string& required_artifacts_json);
// An absent result or failure reason clears the column; an absent trail keeps it.
Status update_delegation_subtask(Connection& conn, const std::string& id, const std::string& status,
                                 const std::optional<std::string>& result,
                                 const std::optional<std::string>& failure_reason,
                                 const std::optional<std::string>& action_trail_json);

}  // namespace varnel::store
