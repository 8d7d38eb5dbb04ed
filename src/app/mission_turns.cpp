#include "app/mission_turns.hpp"

#include "agent/mission_loop.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "llm/client.hpp"
#include "mission/mission_registry.hpp"
#include "platform/channel.hpp"
#include "platform/events.hpp"
#include "store/db_state.hpp"

namespace varnel::app {

namespace {

bool is_followup_pause(const std::string& t) { return t.starts_with("AWAITING_FOLLOWUP: "); }

}  // namespace

void spawn_mission_turn(const MissionDeps& deps, const std::string& task_id, TurnBody body,
                        std::function<void(const Status&)> done) {
  // One run per task: an earlier run is stopped before this one starts.
  mission::stop_mission(*deps.registry, task_id);
  platform::CancelToken token;
  std::string run_id = ids::random_hex(16);
  platform::OneShot<bool> registered;
  auto handle = platform::spawn_task(
      "mission-" + task_id, token, [deps, task_id, run_id, registered, body = std::move(body), done = std::move(done)](const platform::CancelToken& t) {
        auto client = llm::new_llm_client(deps.events, *deps.db, {}, deps.settings);
        Status result = fail("headless runner dropped");
        try {
          result = body(client, t);
        } catch (const std::exception& e) {
          result = fail(std::string("mission task failed: ") + e.what());
        }
        if (!platform::aborted()) {
          std::string outcome = "completed";
          std::string status = "idle";
          if (!result) {
            const auto& e = result.error();
            outcome = llm::is_cancel_error(e) ? "interrupted" : is_followup_pause(e) ? "paused" : "error";
            if (outcome == "error") log::info("[VR-Mission] ❌ Mission {} failed: {}", task_id, e);
          }
          if (auto g = deps.db->lock())
            (void)g->conn().execute("UPDATE tasks SET status = ?1 WHERE id = ?2", {status, task_id});
          if (deps.events)
            deps.events->emit("mission-status", ojson{{"task_id", task_id}, {"status", status}, {"outcome", outcome}});
        }
        (void)registered.wait(std::chrono::seconds(5), platform::CancelToken::never());
        bool mine = false;
        deps.registry->with_entry(task_id, [&](mission::MissionEntry& e) { mine = e.run_id == run_id; });
        if (mine) (void)deps.registry->remove(task_id);
        if (done) done(result);
      });
  deps.registry->insert(task_id, mission::MissionEntry{run_id, token, std::move(handle)});
  registered.send(true);
}

TurnBody mission_loop_body(const std::string& task_id, std::optional<std::string> workspace) {
  return [task_id, workspace](llm::LlmClient& client, const platform::CancelToken& cancel) {
    log::info("[VR-Mission] ⚡ Starting mission: {} (workspace: {})", task_id, workspace.value_or(""));
    return agent::run_mission_loop(task_id, workspace, std::nullopt, client, cancel);
  };
}

}  // namespace varnel::app
