// The IPC commands of the MCP client: get_mcp_status. Registered once at start-up.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::mcp {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::mcp
