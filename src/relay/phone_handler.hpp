// The one entry point of the phone's frames: handled one at a time inside the relay
// link's task; anything slow is started beside it and answers through the queue.
#pragma once
#include "core/json.hpp"
#include "relay/relay_app.hpp"

namespace varnel::relay {

void relay_handle_phone_message(const RelayApp& app, const json& frame);

}  // namespace varnel::relay
