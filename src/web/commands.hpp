// The web subsystem's IPC commands: tool_web_search, get_db_status and the workspace
// database inspection (list_workspace_db_tables, inspect_db_table). A WebSettings
// value in the state registry replaces the default endpoints.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::web {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::web
