// A real chats.db, the companion commands on a dispatcher that runs bodies inline, a
// fake companion service, an event bus whose events are kept in order, and the
// listener's waits on a scaled clock (milliseconds for the service's seconds). Standard
// output and error are captured for the whole test: no log line, event or error text
// may hold the device key, and a failing test shows what was logged.
#pragma once
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstdio>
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

using namespace companion_fake;

inline constexpr const char* kKey = "key-Secret+/=42";
inline constexpr const char* kKeyEncoded = "key-Secret%2B%2F%3D42";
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
      seen.push_back({name, json::parse(payload.dump()), payload.dump()});
    });
    fake.expect_device(kKey, kDevice);
  }
  ~CompanionTest() override { listener->stop(); }

  void SetUp() override {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    capturing_ = true;
  }
  void TearDown() override {
    listener->stop();
    end_capture();
    for (const std::string& secret : {std::string(kKey), std::string(kKeyEncoded)}) {
      EXPECT_THAT(out_, ::testing::Not(::testing::HasSubstr(secret))) << "standard output";
      EXPECT_THAT(err_, ::testing::Not(::testing::HasSubstr(secret))) << "standard error";
      for (const auto& e : all_event_texts()) EXPECT_THAT(e, ::testing::Not(::testing::HasSubstr(secret)));
      for (const auto& e : errors_) EXPECT_THAT(e, ::testing::Not(::testing::HasSubstr(secret)));
    }
    // The capture also held gtest's own failure messages.
    if (HasFailure())
      std::fprintf(stderr, "--- captured stdout ---\n%s--- captured stderr ---\n%s", out_.c_str(), err_.c_str());
  }
  // What was written to standard output so far; the capture ends here.
  const std::string& logged_out() {
    end_capture();
    return out_;
  }

  Result<ojson> call(const std::string& name, json args = json::object()) {
    auto r = dispatcher.call(name, args);
    if (!r) {
      std::lock_guard lk(mu);
      errors_.push_back(r.error());
    }
    return r;
  }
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
    for (auto& e : seen)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // The payloads as sent, members in the sender's order.
  std::vector<std::string> event_texts(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : seen)
      if (e.name == name) out.push_back(e.text);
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
    for (auto& e : seen) out.push_back(e.name + " " + e.text);
    return out;
  }

  void end_capture() {
    if (!capturing_) return;
    capturing_ = false;
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
  }

  FakeCompanion fake;
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<companion::TmListener> listener = std::make_shared<companion::TmListener>();
  std::mutex mu;
  struct Seen {
    std::string name;
    json payload;      // for comparing values
    std::string text;  // as sent
  };
  std::vector<Seen> seen;
  std::shared_ptr<void> sub;
  bool capturing_ = false;
  std::string out_, err_;
  std::vector<std::string> errors_;
};

}  // namespace varnel::testing
