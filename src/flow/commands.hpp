// Registers the flow folder's IPC commands: the seventeen synchronous flow commands,
// each reading its arguments by key in a fixed order before its body runs.
#pragma once

#include "flow/library.hpp"

namespace varnel::ipc {
class Dispatcher;
class Call;
}  // namespace varnel::ipc

namespace varnel::flow {

void register_commands(ipc::Dispatcher& d);
// The tools a step can call, as the workspace's turn offers them; for the folders above
// that save flows (an import from a published post).
KnownTools known_tools(ipc::Call& c);

}  // namespace varnel::flow
