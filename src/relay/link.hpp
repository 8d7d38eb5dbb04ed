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
#include "relay/outbound.hpp"
#include "relay/relay_app.hpp"
#include "relay/timeouts.hpp"

namespace varnel::relay {

using PhoneHandler = std::function<void(const RelayApp&, const json&)>;

// Runs until `token` is cancelled.
void relay_link(const RelayApp& app, std::shared_ptr<RelayQueue> queue, const PhoneHandler& handler,
                const Timeouts& timeouts, const platform::CancelToken& token);

// The relay's start-up, once per process: the queue and its sending side, the phone
// forwarders on the event bus, and the link as a background task.
void relay_forward_events(const RelayApp& app, PhoneHandler handler);

// A text with every occurrence of `secret` (when not empty) replaced by "***".
std::string scrub(std::string text, std::string_view secret);

}  // namespace varnel::relay
