#include "app/mission_turns.hpp"

#include "agent/mission_loop.hpp"
#include "core/log.hpp"
#include "llm/client.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "mission/turn_spawner.hpp"
#include "sandbox/permissions.hpp"
#include "store/db_state.hpp"
#include "tools/plugin_tools.hpp"

namespace varnel::app {

mission::MissionServices mission_services(std::shared_ptr<const llm::LlmSettings> settings) {
  mission::MissionServices s;
  s.run_mission_loop = [](llm::LlmClient& client, const std::string& task_id,
                          const std::optional<std::string>& workspace, const mission::Images& images,
                          const platform::CancelToken& cancel) {
    return agent::run_mission_loop(task_id, workspace, images, client, cancel);
  };
  s.make_client = [settings](std::shared_ptr<platform::EventBus> app, store::DbState db) {
    auto client = llm::new_llm_client(app, db, std::nullopt, settings);
    client.messages = mission::task_message_writer(app, db, std::nullopt);
    return client;
  };
  s.respond_permission = [](const std::string& request_id, bool approved, bool for_session,
                            const std::optional<std::string>& task_id) {
    std::optional<std::string_view> task;
    if (task_id) task = *task_id;
    return sandbox::deliver_permission_answer(request_id, approved, for_session, task);
  };
  s.create_plugin = [](const std::string& name, const std::string& content) {
    return tools::create_plugin_tool(name, content);
  };
  return s;
}

void spawn_loop_turn(const MissionDeps& deps, const std::string& task_id, std::optional<std::string> workspace,
                     std::function<void(const Status&)> done) {
  auto services = mission_services(deps.settings);
  mission::TurnEnv env{deps.events, *deps.db, deps.registry, services.make_client};
  mission::spawn_mission_turn(
      env, task_id, [services, task_id, workspace, done = std::move(done)](mission::TurnContext& t) {
        log::info("[VR-Mission] ⚡ Starting mission: {} (workspace: {})", task_id, workspace.value_or(""));
        protocol::TurnOutcome r = protocol::TurnOutcome::failure("headless runner dropped");
        // The result reaches `done` even when the loop throws.
        struct Report {
          const std::function<void(const Status&)>& done;
          protocol::TurnOutcome& r;
          ~Report() {
            if (done) done(mission::outcome_result(r));
          }
        } report{done, r};
        r = services.run_mission_loop(t.client, task_id, workspace, std::nullopt, t.cancel);
        return r;
      });
}

}  // namespace varnel::app
