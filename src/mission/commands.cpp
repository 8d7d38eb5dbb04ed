#include "mission/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "mission/mission_registry.hpp"
#include "store/db_state.hpp"
#include "store/tasks.hpp"

namespace varnel::mission {

namespace {
using DeleteParams = ipc::common::One<"id">;
}  // namespace

void register_mission_commands(ipc::Dispatcher& d);
void register_tree_commands(ipc::Dispatcher& d);
void register_config_commands(ipc::Dispatcher& d);

void register_commands(ipc::Dispatcher& d) {
  register_task_commands(d);
  register_run_commands(d);
}

void register_run_commands(ipc::Dispatcher& d) {
  // Off the main executor like the other task writes: its wait for the lock must not
  // hold the commands behind it.
  d.sync_blocking("delete_task", [](ipc::Call& c) -> Result<ojson> {
    auto& db = c.state<store::DbState>();
    auto& registry = c.state<MissionRegistry>("missionRegistry");
    auto id = c.params<DeleteParams>().value;
    return ipc::reply(store::delete_task(db, id, [&](std::string_view task_id) { stop_mission(registry, task_id); }));
  });
  register_mission_commands(d);
  register_tree_commands(d);
  register_config_commands(d);
}

}  // namespace varnel::mission
