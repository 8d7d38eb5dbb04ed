// Registers the companion folder's IPC commands: the task inbox and its messages, the
// link's configuration and session, enrolment, the device websocket, synchronisation,
// uploads and the data grants. Each body takes the DbState lock itself, never across a
// request.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::companion {

void register_commands(ipc::Dispatcher& d);
// The areas' own registrations, called by register_commands.
void register_config_commands(ipc::Dispatcher& d);
void register_device_commands(ipc::Dispatcher& d);
void register_sync_commands(ipc::Dispatcher& d);
void register_grant_commands(ipc::Dispatcher& d);

}  // namespace varnel::companion
