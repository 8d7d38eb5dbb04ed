/*
 * Wires the application's parts into mission turns: it builds the tool backend and the tool table,
 * puts them with the model settings into one services object, and starts turns that run the
 * mission loop through that object. Most of the object's methods forward to the agent, chat,
 * learning, sandbox and tools code; its own work is to assemble the services of a turn, and the
 * turns made by one object share its backend and table. A started turn gets its services through a
 * factory callback, runs the loop on its task and reports to the caller's callback as its body is
 * left.
 */
#include "app/mission_turns.hpp"

#include "agent/mission_loop.hpp"
#include "browser/browser_entries.hpp"
#include "chat/chat_engine.hpp"
#include "chat/followup.hpp"
#include "chat/resume_steps.hpp"
#include "dispatch/control_services.hpp"
#include "dispatch/tool_backend.hpp"
#include "dispatch/tool_executor.hpp"
#include "core/log.hpp"
#include "learning/materials.hpp"
#include "media/media_entries.hpp"
#include "llm/client.hpp"
#include "mission/run_control.hpp"
#include "mission/task_ops.hpp"
#include "mission/turn_spawner.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/tool_hooks.hpp"
#include "store/db_state.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/tool_registry.hpp"
#include "web/web_entries.hpp"
#include "web/web_services.hpp"

namespace varnel::app {

// Each call builds its own registry and web services, so a caller that wants several turns on one
// backend has to keep the pointer and pass it on.
std::shared_ptr<turn::ToolBackend> builtin_tool_backend() {
  return dispatch::registry_backend(std::make_shared<tools::ToolRegistry>(std::make_shared<web::WebToolServices>()));
}

std::shared_ptr<protocol::ToolTable> process_tool_table(const platform::ServiceEndpoints& endpoints,
                                                        std::shared_ptr<browser::Browser> browser) {
  // The built-in entries come first and the three add functions then extend this same table in
  // place. That has to be finished here, as the services and the turns hold the table through a
  // pointer to const.
  auto table = std::make_shared<protocol::ToolTable>(tools::builtin_tool_table());
  web::add_web_entries(*table);
  browser::add_browser_entries(*table, std::move(browser));
  media::GenerationDeps generation;
  // Only the base URL is set; the other generation dependencies keep their defaults.
  generation.default_base = endpoints.generation_base;
  media::add_media_entries(*table, std::move(generation));
  return table;
}

namespace {

// The neighbours this process has; the rest keep their least versions.
class AppMissionServices final : public mission::MissionServices {
 public:
  // The three pointers are set once here and the methods are const, so one object can serve many
  // turns without changing between them.
  AppMissionServices(std::shared_ptr<const llm::LlmSettings> settings, std::shared_ptr<turn::ToolBackend> tools,
                     std::shared_ptr<const protocol::ToolTable> table)
      : settings_(std::move(settings)), tools_(std::move(tools)), table_(std::move(table)) {}

  protocol::TurnOutcome run_mission_loop(turn::TurnServices& services, const std::string& task_id,
                                         const std::optional<std::string>& workspace, const mission::Images& images,
                                         const platform::CancelToken& cancel) const override {
    return agent::run_mission_loop(task_id, workspace, images, services, cancel);
  }
  Status resume_pending_steps(turn::TurnServices& t, const std::string& task_id, const std::string& workspace,
                              const std::string& message, const platform::CancelToken& cancel) const override {
    return chat::resume_pending_steps(t, task_id, workspace, message, cancel);
  }
  Status continue_mission_followup(turn::TurnServices& t, const std::string& task_id, const std::string& message,
                                   const std::string& workspace, const platform::CancelToken& cancel,
                                   const mission::Images& images) const override {
    return chat::continue_mission_followup(t, task_id, message, workspace, cancel, images);
  }
  Result<std::string> run_chat_turn(turn::TurnServices& t, const std::string& conversation_id,
                                    const std::optional<std::string>& workspace, const mission::Images& images,
                                    const platform::CancelToken& cancel) const override {
    return chat::run_chat_turn(t, conversation_id, workspace, images, cancel);
  }
  // No turn services are passed in here, so the settings come from this object; they are the same
  // ones its turns get.
  void generate_learning_bg(const std::shared_ptr<platform::EventBus>& app, const store::DbState& db,
                            const std::string& task_id) const override {
    learning::auto_generate_learning(app, db, settings_, task_id);
  }
  // Every turn runs the sandbox's hooks around its tool calls.
  turn::TurnServices make_turn(std::shared_ptr<platform::EventBus> app, store::DbState db) const override {
    // `app` and `db` are passed on without a move because the message writer and the controls
    // below need them again.
    turn::TurnServices t = turn::new_turn_services(app, db, settings_);
    t.hooks = turn::ordered_hooks(sandbox::build_hook_list());
    t.messages = mission::task_message_writer(app, db, std::nullopt);
    t.tools = tools_;
    t.tool_table = table_;
    // The controls get the very table that the turn itself carries, so a tool looked up through
    // either is the same entry. Swapping one of the two alone would let them drift apart.
    t.controls = dispatch::turn_controls(db, table_);
    return t;
  }
  Status respond_permission(const std::string& request_id, bool approved, bool for_session,
                            const std::optional<std::string>& task_id) const override {
    // The view points into `task_id` and is good only while that string lives, which covers the
    // call below. It stays empty when the answer names no task.
    std::optional<std::string_view> task;
    if (task_id) task = *task_id;
    return sandbox::deliver_permission_answer(request_id, approved, for_session, task);
  }
  Result<std::string> create_plugin(const std::string& name, const std::string& content) const override {
    return tools::create_plugin_tool(name, content);
  }

 private:
  std::shared_ptr<const llm::LlmSettings> settings_;
  std::shared_ptr<turn::ToolBackend> tools_;
  std::shared_ptr<const protocol::ToolTable> table_;
};

}  // namespace

std::shared_ptr<mission::MissionServices> mission_services(std::shared_ptr<const llm::LlmSettings> settings,
                                                           std::shared_ptr<turn::ToolBackend> tools,
                                                           std::shared_ptr<const protocol::ToolTable> table) {
  // The two defaults are filled in independently, so a caller may bring its own table and still
  // get the built-in backend. The default table is made with default endpoints and no browser; a
  // caller that has a browser must therefore pass its own table.
  if (!tools) tools = builtin_tool_backend();
  if (!table) table = process_tool_table();
  return std::make_shared<AppMissionServices>(std::move(settings), std::move(tools), std::move(table));
}

void spawn_loop_turn(const MissionDeps& deps, const std::string& task_id, std::optional<std::string> workspace,
                     std::function<void(const Status&)> done) {
  auto services = mission_services(deps.settings, deps.tools, deps.tool_table);
  // `deps.db` is dereferenced here and so must not be null. The factory and the turn body each
  // hold `services` by shared pointer, which keeps it alive for them whatever happens to this
  // function's locals.
  mission::TurnEnv env{deps.events, *deps.db, deps.registry,
                       [services](auto app, auto db) { return services->make_turn(std::move(app), std::move(db)); }};
  mission::spawn_mission_turn(
      env, task_id,
      [services, task_id, workspace = std::move(workspace), done = std::move(done)](mission::TurnContext& t) {
        log::info("[VR-Mission] ⚡ Starting mission: {} (workspace: {})", task_id, workspace.value_or(""));
        // This stands until the loop has returned: if the loop throws, the assignment below never
        // happens and this failure is what `done` is given.
        protocol::TurnOutcome r = protocol::TurnOutcome::failure("headless runner dropped");
        // The result reaches `done` even when the loop throws.
        struct Report {
          // Both members are references, so the guard must be declared after `r`: locals go in
          // reverse order, and the destructor still reads `r`. An empty `done` is passed over. A
          // `done` that throws would end the process, since destructors are noexcept by default.
          const std::function<void(const Status&)>& done;
          protocol::TurnOutcome& r;
          ~Report() {
            if (done) done(mission::outcome_result(r));
          }
        } report{done, r};
        // The loop starts without images and gets the turn's own cancel token, so a cancel of the
        // turn is visible inside the loop.
        r = services->run_mission_loop(t.services, task_id, workspace, std::nullopt, t.cancel);
        return r;
      });
}

}  // namespace varnel::app
