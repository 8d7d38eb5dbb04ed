// The relay link: the one task that owns the relay websocket. It reads the settings on
// every pass, connects only while the relay is on and a phone is bound or a binding
// window is open, says hello, pushes a first snapshot to a bound phone, sends what the
// queue holds, hands each frame from the phone to the handler one at a time, pings after
// an idle spell and reconnects after failures, closes and on request.
#pragma once
#include <functional>
#include <memory>

#include "core/json.hpp"
#include "platform/runtime.hpp"
#include "relay/service.hpp"
#include "relay/timeouts.hpp"

namespace varnel::relay {

// Runs until `token` is cancelled, reading the service's queue. RelayService::start runs
// it with the service's own limits.
void relay_link(RelayService& service, const PhoneFrameHandler& handler, const Timeouts& timeouts,
                const platform::CancelToken& token);

// A text with every occurrence of `secret` (when not empty) replaced by "***".
std::string scrub(std::string text, std::string_view secret);

}  // namespace varnel::relay
