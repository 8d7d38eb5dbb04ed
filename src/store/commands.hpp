// Registers the store's own IPC commands with the dispatcher. Commands whose bodies
// need a higher subsystem (delete_task stops a mission first) take that piece as a
// parameter at registration, so the store never includes a higher folder. They run off
// the main executor: each body takes the DbState lock itself, and a slow one (a
// catalogue check, an install) must not hold every other command behind it.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::store {

// Conversations, tasks, steps, usage, task tree, keys, LLM configuration, delegation.
void register_mission_road_commands(ipc::Dispatcher& d);
// Agents, skills, tool catalogue, custom tools, learning material, companion tables,
// workspace database inspection.
void register_library_commands(ipc::Dispatcher& d);

inline void register_commands(ipc::Dispatcher& d) {
  register_mission_road_commands(d);
  register_library_commands(d);
}

}  // namespace varnel::store
