// What the relay reaches through its services.
#pragma once
#include <string>

#include "relay/relay_app.hpp"

namespace varnel::store {
class DbState;
}
namespace varnel::platform {
class EventBus;
}

namespace varnel::relay {

// The database, or null when the relay has none.
const store::DbState* relay_db(const RelayApp& app);
// The event bus, or null.
platform::EventBus* relay_events(const RelayApp& app);
// The built-in relay endpoint (or its start-up override).
std::string default_relay_url(const RelayApp& app);
// The account service's base for /auth/me.
std::string account_api_base(const RelayApp& app);

}  // namespace varnel::relay
