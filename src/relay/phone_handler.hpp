// The one entry point of the phone's frames: handled one at a time inside the relay
// link's task; anything slow is started beside it and answers through the queue.
#pragma once
#include "core/json.hpp"

namespace varnel::relay {

class RelayService;

void relay_handle_phone_message(RelayService& s, const json& frame);

}  // namespace varnel::relay
