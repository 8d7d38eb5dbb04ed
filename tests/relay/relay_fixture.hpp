// A relay test over a real chats.db: the relay's services with the database, an event
// bus and the endpoints pointed at loopback fakes, the relay service over it with its
// commands registered, and helpers over vr_config.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/endpoints.hpp"
#include "platform/events.hpp"
#include "relay/binding.hpp"
#include "relay/binding_state.hpp"
#include "relay/commands.hpp"
#include "relay/relay_app.hpp"
#include "relay/service.hpp"
#include "store/vr_config.hpp"
#include "store_fixture.hpp"

namespace varnel::relay::testing {

inline bool is_lower_hex(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

class RelayTest : public varnel::testing::StoreTest {
 public:
  explicit RelayTest(const Timeouts& limits = {}) : service(std::make_shared<RelayService>(app, limits)) {
    register_commands(dispatcher, service);
    bus_sub = bus->subscribe([this](const std::string& name, const ojson& payload) {
      std::lock_guard lk(events_mu);
      events.emplace_back(name, json::parse(payload.dump()));
    });
  }
  // A window a test left open would otherwise keep its expiry, and with it this test's
  // database, waiting into the tests after it.
  ~RelayTest() override { service->end_bind_expiry(); }
  void set(const std::string& key, const std::string& value) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    store::create_vr_config_table(g->conn());
    store::set_vr_config_value(g->conn(), key, value);
  }
  std::string get(const std::string& key) {
    auto g = db->lock();
    store::create_vr_config_table(g->conn());
    return store::get_vr_config_value(g->conn(), key);
  }
  bool has(const std::string& key) {
    auto g = db->lock();
    store::create_vr_config_table(g->conn());
    return static_cast<bool>(store::query_vr_config_value(g->conn(), key));
  }
  std::vector<std::pair<std::string, json>> events_named(const std::string& name) {
    std::lock_guard lk(events_mu);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  void bind_phone(const std::string& device = "dev-1") {
    set("phone_device_id", device);
    set("bind_until", "0");
  }

  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<platform::ServiceEndpoints> endpoints = std::make_shared<platform::ServiceEndpoints>();
  RelayApp app{.db = db, .events = bus, .endpoints = endpoints};
  std::shared_ptr<RelayService> service;
  std::mutex events_mu;
  std::vector<std::pair<std::string, json>> events;
  std::shared_ptr<void> bus_sub;
};

}  // namespace varnel::relay::testing
