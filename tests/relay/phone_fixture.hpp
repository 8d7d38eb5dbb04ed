// A real chats.db with a bound phone, the event bus recorded, the relay queue emptied,
// and helpers for task rows and files.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "llm/settings.hpp"
#include "platform/endpoints.hpp"
#include "platform/events.hpp"
#include "relay/relay_app.hpp"
#include "relay_queue.hpp"
#include "store_fixture.hpp"

namespace varnel::relay::testing {

namespace fs = std::filesystem;

// Sets up what the phone tests share: a relay service over the store fixture's database, a bus
// whose events are recorded, and helpers that add rows and files. The constructor builds the
// service on the same bus, endpoints and settings that the test holds, so a test can change those
// before it hands the service a frame. Events are appended under a mutex, and named() copies the
// matching ones out under that mutex.
inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class PhoneTest : public varnel::testing::StoreTest {
 public:
  PhoneTest() : q(test_queue(*service)) {
    sub = bus->subscribe([this](const std::string& name, const ojson& payload) {
      std::lock_guard lk(mu);
      // Going through text turns the bus's ojson into the json type that tests compare with.
      events.emplace_back(name, json::parse(payload.dump()));
    });
    exec("CREATE TABLE IF NOT EXISTS vr_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }
  void bind_phone() { exec("INSERT OR REPLACE INTO vr_config (key, value) VALUES ('phone_device_id', 'phone-1')"); }
  // The conversation takes the task's id with "c-" in front, so task "t1" gets conversation
  // "c-t1"; without a folder workspace_dir is NULL, not an empty string.
  void task(const std::string& id, const std::optional<fs::path>& folder) {
    exec("INSERT INTO conversations (id, title) VALUES ('c-" + id + "', 't')");
    exec("INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('" + id + "', 'c-" + id +
         "', 'g', 'idle', " + (folder ? "'" + folder->string() + "'" : std::string("NULL")) + ")");
  }
  std::vector<json> named(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  RelayApp app() const { return service->app(); }

  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  // The relay holds these; a test points them where it needs before it sends a frame.
  std::shared_ptr<platform::ServiceEndpoints> endpoints = std::make_shared<platform::ServiceEndpoints>();
  std::shared_ptr<llm::LlmSettings> llm_settings = std::make_shared<llm::LlmSettings>();
  std::shared_ptr<RelayService> service = std::make_shared<RelayService>(
      RelayApp{.db = db, .events = bus, .endpoints = endpoints, .llm_settings = llm_settings});
  RelayQueue& q;
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  // Declared last, so it is released first, before the events and the mutex its callback uses.
  std::shared_ptr<void> sub;
};

}  // namespace varnel::relay::testing
