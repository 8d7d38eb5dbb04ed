// Mission turns started by the application: the mission services that run the loop,
// and the headless turn on the missions folder's turn spawner.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "mission/mission_services.hpp"
#include "platform/endpoints.hpp"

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
namespace varnel::protocol {
class ToolTable;
}
namespace varnel::browser {
class Browser;
}
namespace varnel::turn {
class ToolBackend;
}

namespace varnel::app {

struct MissionDeps {
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<mission::MissionRegistry> registry;
  std::shared_ptr<platform::EventBus> events;
  std::shared_ptr<const llm::LlmSettings> settings;       // null: the defaults
  std::shared_ptr<turn::ToolBackend> tools;               // null: builtin_tool_backend()
  std::shared_ptr<const protocol::ToolTable> tool_table;  // null: process_tool_table()
};

// The built-in tools through the tool registry, with the custom HTTP tools.
std::shared_ptr<turn::ToolBackend> builtin_tool_backend();
// The layer of the process's run-time tools over the built-in entries (the web tools, the
// media and generation tools among them, generation keys without a base URL going to the
// endpoints' generation base; the browser's tools over `browser`, which null leaves
// answering that the browser is unavailable); a fresh one per call.
std::shared_ptr<protocol::ToolTable> process_tool_table(const platform::ServiceEndpoints& endpoints = {},
                                                        std::shared_ptr<browser::Browser> browser = nullptr);
// run_mission_loop and the turn factory, for the missions folder's bodies; every turn
// gets `tools` (null: builtin_tool_backend()) and `table` (null: process_tool_table()).
std::shared_ptr<mission::MissionServices> mission_services(std::shared_ptr<const llm::LlmSettings> settings,
                                                           std::shared_ptr<turn::ToolBackend> tools = nullptr,
                                                           std::shared_ptr<const protocol::ToolTable> table = nullptr);

// Starts a turn that runs the mission loop on the task; `done` gets the loop's result as
// success or its outcome text ("CANCELLED" for a cancel).
void spawn_loop_turn(const MissionDeps& deps, const std::string& task_id, std::optional<std::string> workspace,
                     std::function<void(const Status&)> done);

}  // namespace varnel::app
