// Mission turns started by the application: builds the run's LLM client, registers the
// run in the MissionRegistry, runs the turn body on its own task inside the run's
// cancellation scope, writes the task's end status and removes the registry entry.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace varnel::llm {
struct LlmClient;
struct LlmSettings;
}  // namespace varnel::llm
namespace varnel::mission {
class MissionRegistry;
}
namespace varnel::platform {
class EventBus;
}
namespace varnel::store {
class DbState;
}

namespace varnel::app {

struct MissionDeps {
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<mission::MissionRegistry> registry;
  std::shared_ptr<platform::EventBus> events;
  std::shared_ptr<const llm::LlmSettings> settings;  // null: the defaults
};

// The work of one turn: the run's client and token in, the loop's result out.
using TurnBody = std::function<Status(llm::LlmClient& client, const platform::CancelToken& cancel)>;
// `done` receives the body's result once the end status is written.
void spawn_mission_turn(const MissionDeps& deps, const std::string& task_id, TurnBody body,
                        std::function<void(const Status&)> done = {});

// The body that runs the mission loop on the task in `workspace`.
TurnBody mission_loop_body(const std::string& task_id, std::optional<std::string> workspace);

}  // namespace varnel::app
