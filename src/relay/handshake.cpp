#include "relay/handshake.hpp"

namespace varnel::relay {

void relay_handle_bind_request(const RelayApp&, const json&) {}
void relay_handle_bind_confirm(const RelayApp&, const json&) {}

}  // namespace varnel::relay
