// The neighbours a mission turn and the mission commands call but other folders build:
// the mission loop, the chat engine's bodies, the learning generator, conversation
// checkpoints, plugin creation and the permission answer. src/app fills one
// MissionServices into the managed state; an empty slot falls back to the least
// version described at each member. Read-only after start-up; any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "llm/client.hpp"
#include "platform/runtime.hpp"
#include "protocol/turn_outcome.hpp"
#include "turn/turn_services.hpp"

namespace varnel::ipc {
class StateRegistry;
}
namespace varnel::store {
class Connection;
}

namespace varnel::mission {

using Images = std::optional<std::vector<std::string>>;

// agent::run_mission_loop: how the run ended, by kind. Missing: the turn fails with
// "Mission loop is not available".
using MissionLoopFn = std::function<protocol::TurnOutcome(turn::TurnServices&, const std::string& task_id,
                                           const std::optional<std::string>& workspace, const Images& images,
                                           const platform::CancelToken&)>;
// The chat engine's bodies, which end with a text; the turn reads its outcome from it.
// Missing: "Chat engine is not available".
using PendingStepsFn = std::function<Status(turn::TurnServices&, const std::string& task_id, const std::string& workspace,
                                            const std::string& message, const platform::CancelToken&)>;
using FollowupFn = std::function<Status(turn::TurnServices&, const std::string& task_id, const std::string& message,
                                        const std::string& workspace, const platform::CancelToken&, const Images&)>;
using ChatTurnFn = std::function<Result<std::string>(turn::TurnServices&, const std::string& conversation_id,
                                                     const std::optional<std::string>& workspace, const Images&,
                                                     const platform::CancelToken&)>;
// Detached learning-material generation after a completed start turn. Missing: skipped.
using LearningFn = std::function<void(std::shared_ptr<platform::EventBus>, store::DbState, const std::string& task_id)>;
// create_plugin_tool. Missing: writes <home>/.varnel/plugins/<name>.json.
using PluginFn = std::function<Result<std::string>(const std::string& name, const std::string& content)>;
// respond_permission's body. Missing: nobody waits, so the answer cannot be delivered.
using PermissionAnswerFn = std::function<Status(const std::string& request_id, bool approved, bool for_session,
                                                const std::optional<std::string>& task_id)>;
// Builds a turn's services (or a command's, which uses only the model connection).
// Missing: turn::new_turn_services, without hooks and no tools.
using TurnFactory = std::function<turn::TurnServices(std::shared_ptr<platform::EventBus>, store::DbState)>;

struct MissionServices {
  MissionLoopFn run_mission_loop;
  PendingStepsFn resume_pending_steps;
  FollowupFn continue_mission_followup;
  ChatTurnFn run_chat_turn;
  LearningFn generate_learning_bg;
  PluginFn create_plugin;
  PermissionAnswerFn respond_permission;
  TurnFactory make_turn;
};

// The services in the managed state, or an empty set.
const MissionServices& services_of(const ipc::StateRegistry& state);

// The checkpoint folder's own.
Status create_conversation_checkpoint(store::Connection& conn, const std::string& task_id,
                                      const std::string& conversation_id, std::int64_t message_id,
                                      const std::string& workspace);
// The least create_plugin_tool: the name must be a plain file name.
Result<std::string> write_plugin_file(const std::string& name, const std::string& content);
llm::LlmClient make_client(const MissionServices& s, std::shared_ptr<platform::EventBus> app, store::DbState db);

}  // namespace varnel::mission
