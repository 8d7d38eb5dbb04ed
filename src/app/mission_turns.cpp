#include "app/mission_turns.hpp"

#include "flow/library.hpp"
#include "flow/runs.hpp"
#include "flow/sop_update.hpp"

#include "agent/mission_loop.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
#include "core/log.hpp"
#include "llm/client.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "mission/turn_spawner.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/tool_hooks.hpp"
#include "store/db_state.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/tool_registry.hpp"
#include "web/web_services.hpp"

namespace varnel::app {

std::shared_ptr<turn::ToolBackend> builtin_tool_backend() {
  return dispatch::registry_backend(std::make_shared<tools::ToolRegistry>(std::make_shared<web::WebToolServices>()));
}

std::shared_ptr<protocol::ToolTable> process_tool_table() {
  return std::make_shared<protocol::ToolTable>(dispatch::builtin_tool_table());
}

mission::MissionServices mission_services(std::shared_ptr<const llm::LlmSettings> settings,
                                          std::shared_ptr<turn::ToolBackend> tools,
                                          std::shared_ptr<const protocol::ToolTable> table) {
  if (!tools) tools = builtin_tool_backend();
  if (!table) table = process_tool_table();
  mission::MissionServices s;
  s.run_mission_loop = [](turn::TurnServices& services, const std::string& task_id,
                          const std::optional<std::string>& workspace, const mission::Images& images,
                          const platform::CancelToken& cancel) {
    return agent::run_mission_loop(task_id, workspace, images, services, cancel);
  };
  // Every turn runs the sandbox's hooks around its tool calls.
  s.make_turn = [settings, tools, table](std::shared_ptr<platform::EventBus> app, store::DbState db) {
    turn::TurnServices t{llm::new_llm_client(app, db, settings)};
    t.hooks = turn::ordered_hooks(sandbox::build_hook_list());
    t.model.messages = mission::task_message_writer(app, db, std::nullopt);
    t.tools = tools;
    t.tool_table = table;
    t.present_flow = [](const json& args, const std::string&) { return flow::present_flow_tool(args, flow::known_tool_names); };
    t.flow_passed_test_run = [db](const std::string& path) { return flow::flow_passed_test_run(db, path); };
    t.update_sop_flow = [](const json& args) { return flow::update_sop_flow_tool(args, flow::known_tool_names); };
    t.log_sop_patched = [db](const std::string& task, const std::string& path) { flow::log_sop_patched(db, path, task); };
    return t;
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
  auto services = mission_services(deps.settings, deps.tools, deps.tool_table);
  mission::TurnEnv env{deps.events, *deps.db, deps.registry, services.make_turn};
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
        r = services.run_mission_loop(t.services, task_id, workspace, std::nullopt, t.cancel);
        return r;
      });
}

}  // namespace varnel::app
