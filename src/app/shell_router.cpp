/*
 * Builds the bridge's command handler, which picks a path by the command's prefix. A plugin
 * command must be granted before it is looked up, so an ungranted name gets the refusal whether or
 * not a body exists for it.
 */
#include "app/shell_router.hpp"

#include "app/bridge_handler.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/runtime.hpp"

namespace varnel::app {

platform::shell::CommandHandler shell_handler(const ipc::Dispatcher& d, const appctx::CommandAuthority& authority,
                                              const PluginHost& plugins) {
  return [&d, &authority, &plugins](platform::shell::BridgeCall c, platform::shell::BridgeReply reply) {
    if (!c.command.starts_with(kPluginPrefix)) return d.invoke(invocation_of(std::move(c)), std::move(reply));
    // Every page the bridge lets through is one of the application's own.
    auto granted = authority.resolve(c.command, c.window, c.window, appctx::CallOrigin{true, ""});
    if (!granted) {
      reply(fail(granted.error()));
      return true;
    }
    const PluginBody* body = plugins.find(c.command);
    // No reply is sent here; false alone reports the unknown command.
    if (!body) return false;
    platform::worker_pool().submit([body, args = std::move(c.args), reply = std::move(reply)] {
      Result<ojson> out;
      // An exception becomes an error reply, so the caller still gets its answer.
      try {
        out = (*body)(args);
      } catch (const std::exception& e) {
        out = fail(e.what());
      }
      reply(std::move(out));
    });
    return true;
  };
}

}  // namespace varnel::app
