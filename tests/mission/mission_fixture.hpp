// A store fixture with the mission commands, a recorded event bus, a mission registry,
// short mission timeouts and a scripted mission loop.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mission/commands.hpp"
#include "mission/mission_registry.hpp"
#include "mission/mission_services.hpp"
#include "mission/run_control.hpp"
#include "platform/events.hpp"
#include "store_fixture.hpp"

namespace varnel::testing {

class MissionTest : public StoreTest {
 public:
  MissionTest() {
    registry->put(missions);
    registry->put(bus);
    registry->put(services);
    registry->put(std::make_shared<mission::MissionTimeouts>(
        mission::MissionTimeouts{std::chrono::milliseconds(20), std::chrono::milliseconds(50), std::chrono::milliseconds(20)}));
    sub = bus->subscribe([this](const std::string& name, const ojson& payload) {
      std::lock_guard lk(mu);
      events.emplace_back(name, payload);
      cv.notify_all();
    });
    mission::register_run_commands(dispatcher);
  }
  ~MissionTest() override { wait_idle(); }

  // Waits until the registry holds no turn (every spawned turn has ended).
  void wait_idle() {
    for (int i = 0; i < 500 && missions->size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Waits for the n-th event named `name`; its payload.
  ojson wait_event(const std::string& name, int nth = 1) {
    std::unique_lock lk(mu);
    ojson found;
    cv.wait_for(lk, std::chrono::seconds(20), [&] {
      int seen = 0;
      for (const auto& [n, p] : events)
        if (n == name && ++seen == nth) {
          found = p;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<std::pair<std::string, ojson>> recorded() {
    std::lock_guard lk(mu);
    return events;
  }
  void task(const std::string& id, const std::string& goal = "g", const std::string& workspace = "") {
    exec("INSERT OR IGNORE INTO conversations (id, title) VALUES ('c-" + id + "', 't');"
         "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('" + id + "', 'c-" + id + "', '" +
         goal + "', 'pending', " + (workspace.empty() ? std::string("NULL") : "'" + workspace + "'") + ");");
  }

  std::shared_ptr<mission::MissionRegistry> missions = std::make_shared<mission::MissionRegistry>();
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  std::shared_ptr<mission::MissionServices> services = std::make_shared<mission::MissionServices>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, ojson>> events;
  std::shared_ptr<void> sub;
};

}  // namespace varnel::testing
