// The missions folder's IPC commands. delete_task lives here rather than in the store
// because it must stop the task's running mission through the MissionRegistry first.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::mission {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::mission
