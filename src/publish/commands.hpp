// Registers the publishing folder's IPC commands: page composition and temporary pages,
// static page packaging, and the co-build workspace, scan, validation and binding.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::publish {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::publish
