// What run_app hands the bridge from the shell and the compiled-in context: the command
// handler (shell commands through the authority, the rest to the dispatcher), the page,
// file and deep-link routes, and the plugin substitutes they use. Built once after the
// context; everything it refers to must outlive the bridge.
#pragma once
#include <memory>

#include "store/db_state.hpp"

#include "app/plugins/plugin_host.hpp"
#include "app/shell_routes.hpp"
#include "platform/shell/bridge.hpp"

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::app {

// Opener (with the context's URL scope), dialog, process and updater substitutes.
PluginHost default_plugins(const appctx::AppContext& ctx);
// The per-user folder and the workspace folders of the missions in chats.db.
AssetScope default_asset_scope(const store::DbState& db);

struct ShellWiring {
  PluginHost plugins;
  platform::shell::CommandHandler handler;
  platform::shell::RouteHandler routes;
};
std::unique_ptr<ShellWiring> wire_shell(const ipc::Dispatcher& d, const appctx::AppContext& ctx,
                                        platform::EventBus& events, AssetScope scope);

}  // namespace varnel::app
