// A store fixture with the mission commands, a recorded event bus, a mission registry,
// short mission timeouts and a scripted mission loop.
#pragma once
#include <condition_variable>
#include <functional>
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

// Scripted neighbours: a function set in `on` answers for its method; an empty one leaves
// the least version.
struct ScriptedMissionServices final : mission::MissionServices {
  using Images = mission::Images;
  // Each slot has the parameter list of the method that calls it, so the override passes its
  // arguments on unchanged. The two Status slots take task id, workspace, message and task id,
  // message, workspace respectively. All of these are strings, so a lambda with the last two
  // swapped still compiles.
  struct Slots {
    std::function<protocol::TurnOutcome(turn::TurnServices&, const std::string&, const std::optional<std::string>&,
                                        const Images&, const platform::CancelToken&)>
        run_mission_loop;
    std::function<Status(turn::TurnServices&, const std::string&, const std::string&, const std::string&,
                         const platform::CancelToken&)>
        resume_pending_steps;
    std::function<Status(turn::TurnServices&, const std::string&, const std::string&, const std::string&,
                         const platform::CancelToken&, const Images&)>
        continue_mission_followup;
    std::function<Result<std::string>(turn::TurnServices&, const std::string&, const std::optional<std::string>&,
                                      const Images&, const platform::CancelToken&)>
        run_chat_turn;
  } on;

  protocol::TurnOutcome run_mission_loop(turn::TurnServices& t, const std::string& task_id,
                                         const std::optional<std::string>& workspace, const Images& images,
                                         const platform::CancelToken& cancel) const override {
    // The base class is named in the call, which bypasses virtual dispatch. A plain call would
    // land in this override again and recurse without end.
    if (!on.run_mission_loop) return MissionServices::run_mission_loop(t, task_id, workspace, images, cancel);
    return on.run_mission_loop(t, task_id, workspace, images, cancel);
  }
  Status resume_pending_steps(turn::TurnServices& t, const std::string& task_id, const std::string& workspace,
                              const std::string& message, const platform::CancelToken& cancel) const override {
    if (!on.resume_pending_steps) return MissionServices::resume_pending_steps(t, task_id, workspace, message, cancel);
    return on.resume_pending_steps(t, task_id, workspace, message, cancel);
  }
  Status continue_mission_followup(turn::TurnServices& t, const std::string& task_id, const std::string& message,
                                   const std::string& workspace, const platform::CancelToken& cancel,
                                   const Images& images) const override {
    if (!on.continue_mission_followup)
      return MissionServices::continue_mission_followup(t, task_id, message, workspace, cancel, images);
    return on.continue_mission_followup(t, task_id, message, workspace, cancel, images);
  }
  Result<std::string> run_chat_turn(turn::TurnServices& t, const std::string& conversation_id,
                                    const std::optional<std::string>& workspace, const Images& images,
                                    const platform::CancelToken& cancel) const override {
    if (!on.run_chat_turn) return MissionServices::run_chat_turn(t, conversation_id, workspace, images, cancel);
    return on.run_chat_turn(t, conversation_id, workspace, images, cancel);
  }
};

// The test keeps its own pointers to the objects it puts in the registry. It can therefore script
// the services, read the bus and inspect the running turns while commands use the same instances.
class MissionTest : public StoreTest {
 public:
  MissionTest() {
    registry->put(missions);
    registry->put(bus);
    registry->put(std::shared_ptr<mission::MissionServices>(services));
    registry->put(std::make_shared<mission::MissionTimeouts>(mission::MissionTimeouts{
        std::chrono::milliseconds(20), std::chrono::milliseconds(50), std::chrono::milliseconds(20)}));
    // The callback can run on a turn's thread while the test reads `events`, hence the lock. The
    // notify wakes a test blocked in wait_event.
    sub = bus->subscribe([this](const std::string& name, const ojson& payload) {
      std::lock_guard lk(mu);
      events.emplace_back(name, payload);
      cv.notify_all();
    });
    // Registered last, when the services are in place and the recorder is listening, so the first
    // event of a command is recorded too.
    mission::register_run_commands(dispatcher);
  }
  // Runs before the members and the StoreTest part are destroyed, which gives turns still using
  // the bus, the recorder or the database time to finish.
  ~MissionTest() override { wait_idle(); }

  // Waits until the registry holds no turn (every spawned turn has ended).
  void wait_idle() {
    // Gives up after 500 sleeps of 10 ms, about five seconds, without reporting it. A test that
    // depends on the turn being gone must check the registry afterwards.
    for (int i = 0; i < 500 && missions->size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Waits for the n-th event named `name`; its payload.
  ojson wait_event(const std::string& name, int nth = 1) {
    std::unique_lock lk(mu);
    ojson found;
    // Every wakeup recounts from the first recorded event, so events from before the call count as
    // well and `nth` is relative to the start of the test. With nth = 3 the third match is
    // returned even if it came long ago. After 20 seconds without a match the result is a null
    // value, which then fails the caller's comparison.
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
  // Returns a copy made under the lock, so the caller can index it while further events arrive.
  std::vector<std::pair<std::string, ojson>> recorded() {
    std::lock_guard lk(mu);
    return events;
  }
  void task(const std::string& id, const std::string& goal = "g", const std::string& workspace = "") {
    // task("t") creates conversation c-t and the pending task t that belongs to it; an empty
    // workspace is stored as NULL. The values are pasted into the SQL unescaped, so they must not
    // contain a single quote.
    exec("INSERT OR IGNORE INTO conversations (id, title) VALUES ('c-" + id +
         "', 't');"
         "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('" +
         id + "', 'c-" + id + "', '" + goal + "', 'pending', " +
         (workspace.empty() ? std::string("NULL") : "'" + workspace + "'") + ");");
  }

  std::shared_ptr<mission::MissionRegistry> missions = std::make_shared<mission::MissionRegistry>();
  std::shared_ptr<platform::EventBus> bus = std::make_shared<platform::EventBus>();
  // The registry holds this same object, so a slot set in the middle of a test applies to the next
  // call.
  std::shared_ptr<ScriptedMissionServices> services = std::make_shared<ScriptedMissionServices>();
  // Guards `events`; `cv` is signalled after each append.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, ojson>> events;
  // Declared last and so released first, while `events`, `cv` and `mu`, which the callback uses,
  // still exist.
  std::shared_ptr<void> sub;
};

}  // namespace varnel::testing
