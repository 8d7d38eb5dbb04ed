#include "ipc/dispatcher.hpp"
#include "store/commands.hpp"

namespace varnel::store {

void register_mission_road_commands(ipc::Dispatcher& d) {}

}  // namespace varnel::store
