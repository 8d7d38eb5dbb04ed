// Tasks (tasks): creating, listing with their steps, deleting with everything that names
// them, and the mode and status writes. Each operation takes the DbState lock for its
// statements; any thread. The store cannot stop a running mission itself, so
// delete_task is handed that step by its caller.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"
#include "store/task_steps.hpp"

namespace varnel::store {

class DbState;

struct TaskRecord {
  std::string id;
  std::string conversation_id;
  std::string goal;
  std::string status;
  std::optional<std::string> workspace_dir;
  std::optional<std::string> mode;
  std::optional<std::int64_t> preferred_key_id;
  std::optional<std::string> interaction_mode;
  std::vector<TaskStepRecord> steps;
};
VARNEL_RECORD(TaskRecord, field("id", &T::id), field("conversation_id", &T::conversation_id).with<Lenient>(),
              field("goal", &T::goal), field("status", &T::status),
              field("workspace_dir", &T::workspace_dir).with<Lenient>(), field("mode", &T::mode).with<Lenient>(),
              field("preferred_key_id", &T::preferred_key_id).with<Lenient>(),
              field("interaction_mode", &T::interaction_mode).with<Lenient>(), field("steps", &T::steps).json_only())

// Status "pending"; an absent mode is "standard".
Status create_task(const DbState& db, const std::string& id, const std::string& conversation_id,
                   const std::string& goal, const std::optional<std::string>& mode,
                   std::optional<std::int64_t> preferred_key_id);
// Every task, ids descending, each with its steps.
Result<std::vector<TaskRecord>> get_tasks(const DbState& db);
// The same listing written straight from the rows as the JSON text of the records.
Result<std::string> get_tasks_json(const DbState& db);
// That text as the command's reply value (json_text::raw), written without a copy.
Result<ojson> get_tasks_reply(const DbState& db);

using StopMission = std::function<void(std::string_view task_id)>;
// Stops the task's mission first (even when the database stays busy), then removes the
// task, its steps, subtasks, tree and retrospective nodes, and its conversation with
// its messages, as one unit.
Status delete_task(const DbState& db, const std::string& id, const StopMission& stop_mission);

Status set_task_mode(const DbState& db, const std::string& id, const std::string& mode);
Status update_task_status(const DbState& db, const std::string& id, const std::string& status);

}  // namespace varnel::store
