// Registration of the mission-road store commands, one function per area, all called
// from register_mission_road_commands. Internal to the store folder.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::store::detail {

void register_key_commands(ipc::Dispatcher& d);
void register_conversation_commands(ipc::Dispatcher& d);
void register_task_commands(ipc::Dispatcher& d);

}  // namespace varnel::store::detail
