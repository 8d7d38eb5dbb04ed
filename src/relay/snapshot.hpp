// The phone's "sync" snapshot.
#pragma once
#include <optional>

#include "core/json.hpp"
#include "relay/relay_app.hpp"
#include "relay/timeouts.hpp"

namespace varnel::relay {

class RelayService;

// {"type":"sync","data":…}, or nothing when it cannot be built. The walk of the task
// folders stops at t.walk_entries files or after t.walk, all tasks together, each folder
// taking an equal share of what the ones before it left; a task whose list was cut short
// says so with "truncated": true (a member the phone passes over).
std::optional<json> relay_handle_request(const RelayApp& app, const Timeouts& t);
// The same with the service's limits.
std::optional<json> relay_handle_request(const RelayService& s);

}  // namespace varnel::relay
