// The tools folder's desktop commands: run_shell (the main window only, since it runs
// without task governance), execute_jxa (refused on this platform), check_external_deps.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::tools {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::tools
