#include "relay/app_access.hpp"

#include "ipc/call.hpp"
#include "platform/endpoints.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"

namespace varnel::relay {

namespace {
platform::ServiceEndpoints endpoints(const RelayApp& app) {
  if (app.state)
    if (const auto* e = app.state->find<platform::ServiceEndpoints>()) return *e;
  return {};
}
}  // namespace

const store::DbState* relay_db(const RelayApp& app) {
  return app.state ? app.state->find<store::DbState>() : nullptr;
}

platform::EventBus* relay_events(const RelayApp& app) {
  if (!app.state) return nullptr;
  auto bus = app.state->find_shared<platform::EventBus>();
  return bus.get();
}

std::string default_relay_url(const RelayApp& app) { return endpoints(app).relay_url; }
std::string account_api_base(const RelayApp& app) { return endpoints(app).account_api_base; }

}  // namespace varnel::relay
