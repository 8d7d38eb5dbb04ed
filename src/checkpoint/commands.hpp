// IPC commands of conversation checkpoints and shadow snapshots.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::checkpoint {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::checkpoint
