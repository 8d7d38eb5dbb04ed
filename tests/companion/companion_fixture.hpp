// A real chats.db, the companion commands on a dispatcher that runs bodies inline, a
// fake companion service, an event bus whose events are kept in order, and the
// listener's waits on a scaled clock (milliseconds for the service's seconds).
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "companion/socket.hpp"
#include "platform/endpoints.hpp"
#include "platform/events.hpp"
#include "store_fixture.hpp"
#include "support/companion/fake_companion.hpp"
#include "support/wait.hpp"

namespace varnel::testing {

inline constexpr const char* kKey = "key-Secret+/=42";
inline constexpr const char* kDevice = "dev-7";

class CompanionTest : public StoreTest {
 public:
  CompanionTest() {
    platform::ServiceEndpoints e;
    e.tm_api_base = fake.api_base();
    e.tm_ws_url = fake.ws_url();
    e.checkout_base = "https://store.example/checkout";
    registry->put(std::make_shared<platform::ServiceEndpoints>(e));
    companion::SocketTimeouts t;
    t.ping_after = std::chrono::milliseconds(300);
    t.retry_after = std::chrono::milliseconds(150);
    t.connect = std::chrono::seconds(5);
    registry->put(std::make_shared<companion::SocketTimeouts>(t));
    registry->put(bus);
    registry->put(listener);
    sub = bus->subscribe([this](const std::string& name, const ojson& payload) {
      std::lock_guard lk(mu);
      seen.emplace_back(name, json::parse(payload.dump()));
    });
    fake.expect_device(kKey, kDevice);
  }
  ~CompanionTest() override { listener->stop(); }

  Result<ojson> call(const std::string& name, json args = json::object()) { return dispatcher.call(name, args); }
  // A command's text reply parsed.
  json call_json(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r && r->is_string() ? json::parse(r->get<std::string>()) : json();
  }
  void configure(bool enabled = true) {
    exec(std::string("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('api_key', '") + kKey +
         "'), ('device_id', '" + kDevice + "'), ('user_email', 'me@example.org'), ('enabled', '" +
         (enabled ? "true" : "false") + "')");
  }
  std::vector<json> events(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<json> out;
    for (auto& [n, p] : seen)
      if (n == name) out.push_back(p);
    return out;
  }
  bool wait_event(const std::string& name, const json& payload) {
    return eventually([&] {
      for (auto& p : events(name))
        if (p == payload) return true;
      return false;
    });
  }
  std::vector<std::string> all_event_texts() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : seen) out.push_back(n + " " + p.dump());
    return out;
  }

  FakeCompanion fake;
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<companion::TmListener> listener = std::make_shared<companion::TmListener>();
  std::mutex mu;
  std::vector<std::pair<std::string, json>> seen;
  std::shared_ptr<void> sub;
};

}  // namespace varnel::testing
