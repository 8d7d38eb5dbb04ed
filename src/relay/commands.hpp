// The relay's commands: begin_phone_bind, unbind_phone, save_relay_settings,
// get_pairing_status, generate_pairing_token, each run on the one relay service.
#pragma once
#include <memory>

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::relay {

class RelayService;

void register_commands(ipc::Dispatcher& d, const std::shared_ptr<RelayService>& service);

}  // namespace varnel::relay
