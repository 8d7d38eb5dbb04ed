/*
 * Assembles what the shell bridge needs into one heap-held bundle. wire_shell fills the plugin
 * host first, then builds the command handler over it and the context's authority, and last the
 * routes over the asset scope and event bus. The caller supplies the asset scope;
 * default_asset_scope makes one from the database state.
 */
#include "app/shell_wiring.hpp"

#include "app/shell_router.hpp"
#include "core/log.hpp"
#include "platform/paths.hpp"
#include "store/db_state.hpp"
#include "store/task_lookups.hpp"

namespace varnel::app {

PluginHost default_plugins(const appctx::AppContext& ctx) {
  PluginHost host;
  const appctx::UrlScope* scope = ctx.authority->global_scope("opener");
  add_opener(host, scope ? *scope : appctx::UrlScope{});
  add_dialog(host);
  add_process(host);
  // With no updater entry, or with settings that fail to read, the host goes without the updater
  // and start-up carries on.
  if (auto it = ctx.config.plugins.find("updater"); it != ctx.config.plugins.end()) {
    auto settings = appctx::read_updater_settings(it->second);
    if (settings) {
      UpdaterOptions o;
      o.settings = std::move(*settings);
      o.current = ctx.package.version;
      add_updater(host, std::move(o));
    } else {
      log::error("[startup] updater settings refused: {}", settings.error());
    }
  }
  return host;
}

AssetScope default_asset_scope(const store::DbState& db_state) {
  AssetScope s;
  s.roots = {platform::data_dir()};
  s.private_dir = platform::data_dir();
  // The state is a shared handle; the copy reaches the same connection.
  s.workspaces = [db = db_state]() {
    // A failed lock or query gives an empty list, which leaves the per-user folder as the only
    // root.
    std::vector<std::filesystem::path> out;
    auto g = db.lock();
    if (!g) return out;
    auto rows = store::list_task_workspaces(g->conn());
    if (rows)
      for (auto& p : *rows) out.emplace_back(std::move(p));
    return out;
  };
  return s;
}

std::unique_ptr<ShellWiring> wire_shell(const ipc::Dispatcher& d, const appctx::AppContext& ctx,
                                        platform::EventBus& events, AssetScope scope) {
  auto w = std::make_unique<ShellWiring>();
  w->plugins = default_plugins(ctx);
  w->handler = shell_handler(d, *ctx.authority, w->plugins);
  w->routes = shell_routes(ctx, std::move(scope), events);
  return w;
}

}  // namespace varnel::app
