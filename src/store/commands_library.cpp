#include "ipc/dispatcher.hpp"
#include "store/commands.hpp"

namespace varnel::store {

void register_library_commands(ipc::Dispatcher& d) {}

}  // namespace varnel::store
