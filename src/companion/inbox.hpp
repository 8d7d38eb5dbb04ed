// The assigned-task inbox: `tm_inbox` mirrors the tasks the companion service holds as
// active for this device. A fetch of "/tasks/assigned" inserts, refreshes and prunes the
// rows; a revoke deletes one task's rows at once; the websocket starts a reconcile after
// each dispatch and revoke.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "companion/config.hpp"
#include "core/fields.hpp"
#include "core/json.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::companion {

// A dispatched task as the front end is told of it ("tm-task-dispatched").
struct AssignedTask {
  std::string task_id;
  std::string goal;
  std::string priority;
  std::string from_user;
  std::string from_role;
  std::string acceptance_criteria;
  std::string project_id;
  std::string project_name;
  bool room_push = false;
  ojson room_members;  // as the service sent it; null when absent
};
VARNEL_RECORD(AssignedTask, field("task_id", &T::task_id), field("goal", &T::goal), field("priority", &T::priority),
              field("from_user", &T::from_user), field("from_role", &T::from_role),
              field("acceptance_criteria", &T::acceptance_criteria), field("project_id", &T::project_id),
              field("project_name", &T::project_name), field("room_push", &T::room_push),
              field("room_members", &T::room_members))

struct UpsertCounts {
  std::uint32_t synced = 0, pruned = 0;
};

// The task list of a reply: its "tasks" array, or the reply itself when it is an
// array; nullptr when the reply holds no task list.
const json* assigned_tasks_array(const json& reply);
// Writes the reply's active tasks and prunes the rest. A reply that holds no task list
// changes nothing: only a list (an empty one included) says which tasks are gone.
UpsertCounts upsert_assigned_tasks(store::Connection& conn, const json& reply);
std::uint32_t delete_inbox_for_remote_task(const store::DbState& db, const std::string& remote_task_id);
// {"api_count", "pruned", "synced"}, or the not-configured summary, or an error text.
Result<json> pull_assigned_tasks(const store::DbState& db, const TmConfig& config,
                                 const platform::ServiceEndpoints& endpoints);
// Runs a pull and tells the front end ("tm-inbox-update" "reconcile"); failures go to
// standard error only.
void reconcile_assigned_tasks(const std::shared_ptr<platform::EventBus>& bus, const store::DbState& db,
                              const TmConfig& config, const platform::ServiceEndpoints& endpoints);

}  // namespace varnel::companion
