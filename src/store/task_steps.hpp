// Task steps (task_steps): adding, listing and updating a task's steps. Each operation
// takes the DbState lock for its statement; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;
class DbState;

struct TaskStepRecord {
  std::int64_t id = 0;
  std::string task_id;
  std::optional<std::int64_t> assigned_agent_id;
  std::string description;
  std::string status;
  std::optional<std::string> result;
  std::optional<std::string> reasoning;
};
VARNEL_RECORD(TaskStepRecord, fields::field("id", &T::id), fields::field("task_id", &T::task_id),
              fields::field("assigned_agent_id", &T::assigned_agent_id), fields::field("description", &T::description),
              fields::field("status", &T::status), fields::field("result", &T::result),
              fields::field("reasoning", &T::reasoning))

// Status "pending"; returns the new step's id.
Result<std::int64_t> add_task_step(const DbState& db, const std::string& task_id, const std::string& description);
Result<std::vector<TaskStepRecord>> get_task_steps(const DbState& db, const std::string& task_id);
// An absent result or reasoning writes NULL over what was stored.
Status update_task_step(const DbState& db, std::int64_t id, const std::string& status,
                        const std::optional<std::string>& result, const std::optional<std::string>& reasoning);

// The Connection forms run inside a caller's hold of the DbState lock and never lock.
Status write_step_status(Connection& conn, std::int64_t id, const std::string& status,
                         const std::optional<std::string>& result, const std::optional<std::string>& reasoning);
Result<std::vector<TaskStepRecord>> list_pending_task_steps(Connection& conn, const std::string& task_id);
// 0 when the steps cannot be counted.
std::int64_t count_pending_steps(Connection& conn, const std::string& task_id);
struct StepApproval {
  std::string task_id;
  std::string status;
  std::optional<std::string> result;  // the tool arguments of a step awaiting approval
};
VARNEL_RECORD(StepApproval, field("task_id", &T::task_id), field("status", &T::status), field("result", &T::result))
Result<StepApproval> get_step_approval(Connection& conn, std::int64_t id);
Status complete_step(Connection& conn, std::int64_t id, const std::string& result);

}  // namespace varnel::store
