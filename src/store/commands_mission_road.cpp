/*
 * Registers the key, conversation and task commands by calling one detail function for each group.
 */
#include "ipc/dispatcher.hpp"
#include "store/commands.hpp"
#include "store/mission_road_commands.hpp"

namespace varnel::store {

void register_mission_road_commands(ipc::Dispatcher& d) {
  detail::register_key_commands(d);
  detail::register_conversation_commands(d);
  detail::register_task_commands(d);
}

}  // namespace varnel::store
