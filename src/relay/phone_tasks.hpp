// Missions started and steered from the phone: a new task with its first message and
// its mission, and a message that continues a task (or reaches the turn that runs it).
// Neither answers the phone; the forwarders' snapshots and streamed chat do.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "relay/relay_app.hpp"

namespace varnel::store {
class Connection;
}

namespace varnel::relay {

// "ask" for a string that is ask in any ASCII case, else "agent".
std::string remote_interaction_mode(const json& frame);
// The lower-cased mode when it is "fast", "careful" or "standard".
std::optional<std::string> valid_task_mode(const json& frame);
// A JSON integer that fits 64 signed bits.
std::optional<std::int64_t> preferred_key_of(const json& frame);
// `feedback` when it is a string, else `content` when it is one, else "".
std::string remote_message_text(const json& frame);

void apply_remote_task_settings(store::Connection& conn, const std::string& task_id, const json& frame);

// The created task's id, or nothing when no task row was written (then no event is sent
// and no mission started).
std::optional<std::string> relay_create_task(const RelayApp& app, const json& frame);
void relay_send_message(const RelayApp& app, const json& frame);

}  // namespace varnel::relay
