/*
 * Hands out the relay's services as plain pointers and texts. The app keeps ownership of the
 * pointers, and without endpoints both address getters return empty text.
 */
#include "relay/app_access.hpp"

#include "platform/endpoints.hpp"

namespace varnel::relay {

const store::DbState* relay_db(const RelayApp& app) { return app.db.get(); }

platform::EventBus* relay_events(const RelayApp& app) { return app.events.get(); }

std::string default_relay_url(const RelayApp& app) { return app.endpoints ? app.endpoints->relay_url : std::string(); }

std::string account_api_base(const RelayApp& app) {
  return app.endpoints ? app.endpoints->account_api_base : std::string();
}

}  // namespace varnel::relay
