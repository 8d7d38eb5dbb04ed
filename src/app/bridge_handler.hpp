// The road from the loopback bridge to the IPC dispatcher: a bridge call becomes an
// invocation of the same name. The dispatcher must outlive the bridge.
#pragma once
#include "platform/shell/bridge.hpp"

namespace varnel::ipc {
class Dispatcher;
struct Invocation;
}  // namespace varnel::ipc

namespace varnel::app {

platform::shell::CommandHandler bridge_handler(const ipc::Dispatcher& d);
// The call as the dispatcher's invocation, with the keys its text repeated.
ipc::Invocation invocation_of(platform::shell::BridgeCall c);

}  // namespace varnel::app
