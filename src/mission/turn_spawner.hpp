// The turn spawner and frame: every mission turn runs as one dedicated task inside one
// frame that marks the task running, builds its LLM client, runs the body inside the
// turn's cancellation scope, records the outcome, announces it and gives up its
// registry entry. Spawning blocks only for one status write; any thread.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "llm/client.hpp"
#include "mission/mission_services.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "store/db_state.hpp"

namespace varnel::mission {

class MissionRegistry;

// What the frame hands every body.
struct TurnContext {
  turn::TurnServices& services;
  llm::LlmClient& client;  // services.model
  const std::string& task_id;
  const std::string& run_id;
  const platform::CancelToken& cancel;
  // Run once the turn has recorded its end (status, events), on the turn's thread.
  std::vector<std::function<void()>> after_end{};
};
// The kind-specific part of a turn, ending with how the turn ended; its captured
// arguments travel in the closure.
using TurnBody = std::function<protocol::TurnOutcome(TurnContext&)>;

// What every turn keeps for its frame. The registry and the bus must outlive the turn
// (both are process-wide managed state).
struct TurnEnv {
  std::shared_ptr<platform::EventBus> app;
  store::DbState db;
  std::shared_ptr<MissionRegistry> registry;
  TurnFactory make_turn;  // empty: turn::new_turn_services, no tools
};

// "run-<unix ms>-<process sequence from 1>".
std::string new_run_id();
// Marks the task running, announces "Turn started.", starts the turn and registers it.
// Never fails; returns the run id.
std::string spawn_mission_turn(const TurnEnv& env, const std::string& task_id, TurnBody body);

// Status and outcome on the task row; the failure when the store kept neither.
Status set_mission_status(const store::DbState& db, std::string_view task_id, std::string_view status,
                          std::string_view outcome);
// The stop note of a cancel, written to the task's conversation when the database is
// free at once. When it is busy (a stopping turn still writing), the task's status is
// set to idle/interrupted again after `rewrite_after` by a background job, so the late
// writer does not leave it "running". True when the note was written.
bool note_execution_stopped(const store::DbState& db, const std::string& task_id,
                            std::chrono::milliseconds rewrite_after);
// {"task_id","status","message","run_id"} as mission-status, then task-update.
void emit_mission_status(platform::EventBus* app, std::string_view task_id, std::string_view status,
                         std::string_view message, const std::optional<std::string>& run_id);

// ---- bodies --------------------------------------------------------------------

// Mission-loop turns: start (logs, learning generation, failure note) and approval.
TurnBody mission_start_body(std::shared_ptr<const MissionServices> s, std::string task_id,
                            std::optional<std::string> workspace, Images images,
                            std::shared_ptr<platform::EventBus> app);
TurnBody mission_approval_body(std::shared_ptr<const MissionServices> s, std::string task_id);
// Conversation-continuing turns.
TurnBody pending_steps_body(std::shared_ptr<const MissionServices> s, std::string task_id, std::string message,
                            std::optional<std::string> workspace);
TurnBody followup_body(std::shared_ptr<const MissionServices> s, std::string task_id, std::string message,
                       std::optional<std::string> workspace, Images images);
TurnBody chat_turn_body(std::shared_ptr<const MissionServices> s, std::string conversation_id,
                        std::optional<std::string> workspace);

}  // namespace varnel::mission
