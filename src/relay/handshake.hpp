// The binding handshake's two phone actions, run by the phone message handler whether or
// not a phone is bound.
#pragma once
#include "core/json.hpp"
#include "relay/relay_app.hpp"

namespace varnel::relay {

void relay_handle_bind_request(const RelayApp& app, const json& frame);
void relay_handle_bind_confirm(const RelayApp& app, const json& frame);

}  // namespace varnel::relay
