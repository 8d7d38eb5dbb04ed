// The missions folder's IPC commands: tasks, steps and agents (rows the store keeps),
// missions, the task tree and the project configuration. delete_task stops the task's
// running mission through the MissionRegistry before its rows go.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::mission {

void register_commands(ipc::Dispatcher& d);  // both of the below
// Tasks, their steps, delegation sub-tasks and token usage, and agents: bodies over rows.
void register_task_commands(ipc::Dispatcher& d);
// delete_task, the missions, the task tree and the project configuration.
void register_run_commands(ipc::Dispatcher& d);

}  // namespace varnel::mission
