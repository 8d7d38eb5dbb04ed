#include "app/bridge_handler.hpp"

#include "ipc/dispatcher.hpp"

namespace varnel::app {

platform::shell::CommandHandler bridge_handler(const ipc::Dispatcher& d) {
  return [&d](platform::shell::BridgeCall c, platform::shell::BridgeReply reply) {
    ipc::Invocation inv{std::move(c.command), std::move(c.args), c.raw_bytes, std::move(c.window)};
    inv.repeated_keys = std::move(c.repeated_keys);
    return d.invoke(std::move(inv), std::move(reply));
  };
}

}  // namespace varnel::app
