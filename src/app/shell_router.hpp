// The road from the bridge to the back end: shell commands (`plugin:<area>|<command>`)
// go through the granted-command authority and then to their plugin substitute; every
// other name goes to the IPC dispatcher. The dispatcher, authority and plugins must
// outlive the bridge.
#pragma once
#include "app/plugins/plugin_host.hpp"
#include "appctx/command_authority.hpp"
#include "platform/shell/bridge.hpp"

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::app {

inline constexpr std::string_view kPluginPrefix = "plugin:";

platform::shell::CommandHandler shell_handler(const ipc::Dispatcher& d, const appctx::CommandAuthority& authority,
                                              const PluginHost& plugins);

}  // namespace varnel::app
