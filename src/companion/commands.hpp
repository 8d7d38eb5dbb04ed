// Registers the companion folder's IPC commands: the task inbox and its messages, the
// link's configuration and session, enrolment, the device websocket, synchronisation,
// uploads and the data grants. Each body takes the DbState lock itself, never across a
// request.
#pragma once

namespace varnel::ipc {
class Dispatcher;
class Call;
}  // namespace varnel::ipc
namespace varnel::store {
class DbState;
}

namespace varnel::companion {

void register_commands(ipc::Dispatcher& d);
// The managed DbState of a command's call.
const store::DbState& command_db(ipc::Call& c);
// The areas' own registrations, called by register_commands.
void register_config_commands(ipc::Dispatcher& d);
void register_device_commands(ipc::Dispatcher& d);
void register_sync_commands(ipc::Dispatcher& d);
void register_grant_commands(ipc::Dispatcher& d);

}  // namespace varnel::companion
