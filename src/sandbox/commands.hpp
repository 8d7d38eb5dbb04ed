// The sandbox folder's IPC commands: the operation log listing and undo. The
// respond_permission command is registered separately, so that whichever folder owns
// its name in the command table registers it once.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::sandbox {

void register_commands(ipc::Dispatcher& d);            // get_operation_log, undo_operation
void register_permission_command(ipc::Dispatcher& d);  // respond_permission

}  // namespace varnel::sandbox
