// Registers the assets folder's IPC commands. Each area registers its own group, and
// register_commands calls every group once at start-up.
#pragma once
#include <memory>

namespace varnel::ipc {
class Dispatcher;
}
namespace varnel::protocol {
class ToolTable;
}

namespace varnel::assets {

// `tools`: the process's table, whose traits say where a logged call saved its file.
void register_library_commands(ipc::Dispatcher& d,
                               std::shared_ptr<const protocol::ToolTable> tools);  // commands_library.cpp
void register_archive_commands(ipc::Dispatcher& d);                                // commands_archive.cpp
void register_explorer_commands(ipc::Dispatcher& d);                               // commands_explorer.cpp

void register_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> tools);

}  // namespace varnel::assets
