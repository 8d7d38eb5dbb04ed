// The road from the loopback bridge to the IPC dispatcher: a bridge call becomes an
// invocation of the same name. The dispatcher must outlive the bridge.
#pragma once
#include "platform/shell/bridge.hpp"

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::app {

platform::shell::CommandHandler bridge_handler(const ipc::Dispatcher& d);

}  // namespace varnel::app
