// Registers the companion folder's IPC commands: the task inbox and its messages, and
// the data grants (rows the store keeps). The bodies run off the main executor; each
// takes the DbState lock itself.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::companion {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::companion
