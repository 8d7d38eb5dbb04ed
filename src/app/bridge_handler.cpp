/*
 * Turns a bridge call into a dispatcher invocation by moving its parts across.
 */
#include "app/bridge_handler.hpp"

#include "ipc/dispatcher.hpp"

namespace varnel::app {

ipc::Invocation invocation_of(platform::shell::BridgeCall c) {
  // Values are placed by position, so their order must follow the members of Invocation.
  ipc::Invocation inv{std::move(c.command), std::move(c.args), c.raw_bytes, std::move(c.window)};
  inv.repeated_keys = std::move(c.repeated_keys);
  return inv;
}

platform::shell::CommandHandler bridge_handler(const ipc::Dispatcher& d) {
  return [&d](platform::shell::BridgeCall c, platform::shell::BridgeReply reply) {
    return d.invoke(invocation_of(std::move(c)), std::move(reply));
  };
}

}  // namespace varnel::app
