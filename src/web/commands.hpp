// The web subsystem's IPC commands: tool_web_search and get_db_status. A WebSettings
// value in the state registry replaces the default endpoints.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::web {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::web
