// Registers the learning folder's IPC commands: knowledge cards and their reviews, the
// concept map, the journal and the task review (rows the store keeps). The bodies run
// off the main executor; each takes the DbState lock itself.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::learning {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::learning
