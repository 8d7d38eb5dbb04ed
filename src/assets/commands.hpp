// Registers the assets folder's IPC commands. Each area registers its own group, and
// register_commands calls every group once at start-up.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::assets {

void register_library_commands(ipc::Dispatcher& d);   // commands_library.cpp
void register_archive_commands(ipc::Dispatcher& d);   // commands_archive.cpp
void register_explorer_commands(ipc::Dispatcher& d);  // commands_explorer.cpp

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::assets
