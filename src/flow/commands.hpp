// Registers the flow folder's IPC commands: the seventeen synchronous flow commands,
// each reading its arguments by key in a fixed order before its body runs.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::flow {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::flow
