// Mission turns started by the application: the mission services that run the loop,
// and the headless turn on the missions folder's turn spawner.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "mission/mission_services.hpp"

namespace varnel::llm {
struct LlmSettings;
}
namespace varnel::mission {
class MissionRegistry;
}
namespace varnel::platform {
class EventBus;
}
namespace varnel::store {
class DbState;
}
namespace varnel::turn {
class ToolBackend;
}

namespace varnel::app {

struct MissionDeps {
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<mission::MissionRegistry> registry;
  std::shared_ptr<platform::EventBus> events;
  std::shared_ptr<const llm::LlmSettings> settings;  // null: the defaults
  std::shared_ptr<turn::ToolBackend> tools;          // null: builtin_tool_backend()
};

// The built-in tools through the tool registry, with the web folder's services.
std::shared_ptr<turn::ToolBackend> builtin_tool_backend();
// run_mission_loop and the turn factory, for the missions folder's bodies; every turn
// gets `tools` (null: builtin_tool_backend()).
mission::MissionServices mission_services(std::shared_ptr<const llm::LlmSettings> settings,
                                          std::shared_ptr<turn::ToolBackend> tools = nullptr);

// Starts a turn that runs the mission loop on the task; `done` gets the loop's result as
// success or its outcome text ("CANCELLED" for a cancel).
void spawn_loop_turn(const MissionDeps& deps, const std::string& task_id, std::optional<std::string> workspace,
                     std::function<void(const Status&)> done);

}  // namespace varnel::app
