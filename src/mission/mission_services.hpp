// MissionServices: the neighbours a mission turn and the mission commands call but other
// folders build: the mission loop, the chat engine's bodies, the learning generator,
// plugin creation, the permission answer and the turn's services. src/app puts one
// subclass into the managed state, whose methods call those folders; each method here is
// the least version, described at it. Read-only after start-up; any thread.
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

class MissionServices {
 public:
  virtual ~MissionServices() = default;
  // agent::run_mission_loop: how the run ended, by kind. Here: the turn fails with
  // "Mission loop is not available".
  virtual protocol::TurnOutcome run_mission_loop(turn::TurnServices& t, const std::string& task_id,
                                                 const std::optional<std::string>& workspace, const Images& images,
                                                 const platform::CancelToken& cancel) const;
  // The chat engine's bodies, which end with a text; the turn reads its outcome from it.
  // Here: "Chat engine is not available".
  virtual Status resume_pending_steps(turn::TurnServices& t, const std::string& task_id, const std::string& workspace,
                                      const std::string& message, const platform::CancelToken& cancel) const;
  virtual Status continue_mission_followup(turn::TurnServices& t, const std::string& task_id,
                                           const std::string& message, const std::string& workspace,
                                           const platform::CancelToken& cancel, const Images& images) const;
  virtual Result<std::string> run_chat_turn(turn::TurnServices& t, const std::string& conversation_id,
                                            const std::optional<std::string>& workspace, const Images& images,
                                            const platform::CancelToken& cancel) const;
  // Learning-material generation after a completed start turn, on a background task.
  // Here: nothing.
  virtual void generate_learning_bg(const std::shared_ptr<platform::EventBus>& app, const store::DbState& db,
                                    const std::string& task_id) const;
  // create_plugin_tool. Here: write_plugin_file.
  virtual Result<std::string> create_plugin(const std::string& name, const std::string& content) const;
  // respond_permission's body. Here: nobody waits, so the answer cannot be delivered.
  virtual Status respond_permission(const std::string& request_id, bool approved, bool for_session,
                                    const std::optional<std::string>& task_id) const;
  // Builds a turn's services (or a command's, which uses only the model connection).
  // Here: turn::new_turn_services, without hooks and no tools.
  virtual turn::TurnServices make_turn(std::shared_ptr<platform::EventBus> app, store::DbState db) const;
};

// How a turn's services are built (TurnEnv); empty: turn::new_turn_services.
using TurnFactory = std::function<turn::TurnServices(std::shared_ptr<platform::EventBus>, store::DbState)>;

// The services in the managed state, or the least versions; never null.
std::shared_ptr<const MissionServices> services_of(const ipc::StateRegistry& state);

// The checkpoint folder's own.
Status create_conversation_checkpoint(store::Connection& conn, const std::string& task_id,
                                      const std::string& conversation_id, std::int64_t message_id,
                                      const std::string& workspace);
// The least create_plugin_tool: the name must be a plain file name.
Result<std::string> write_plugin_file(const std::string& name, const std::string& content);
llm::LlmClient make_client(const MissionServices& s, std::shared_ptr<platform::EventBus> app, store::DbState db);

}  // namespace varnel::mission
