// The phone's "sync" snapshot.
#pragma once
#include <optional>

#include "core/json.hpp"
#include "relay/relay_app.hpp"

namespace varnel::relay {

// {"type":"sync","data":…}, or nothing when it cannot be built.
std::optional<json> relay_handle_request(const RelayApp& app);

}  // namespace varnel::relay
