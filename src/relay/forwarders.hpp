// The phone's forwarders on the event bus: task, learning and decision events ask for one
// coalesced "sync" snapshot a short while after the first of a burst; chat-stream events
// go to the phone as they come. Both send nothing unless a phone is bound.
#pragma once
#include "core/json.hpp"
#include "relay/timeouts.hpp"

namespace varnel::relay {

class RelayService;

// Subscribes the five listeners for the life of the service (or until the bus goes).
void register_phone_forwarders(RelayService& s, const Timeouts& t);

// Asks for a snapshot; returns at once.
void spawn_relay_worker(RelayService& s, const Timeouts& t);
void relay_forward_chat_stream(const RelayService& s, const json& payload);

}  // namespace varnel::relay
