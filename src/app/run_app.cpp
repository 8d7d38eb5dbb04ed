#include "app/run_app.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/bridge_handler.hpp"
#include "app/command_table.hpp"
#include "app/companion_windows.hpp"
#include "app/shell_wiring.hpp"
#include "app/flags.hpp"
#include "app/headless.hpp"
#include "appctx/context.hpp"
#include "chat/commands.hpp"
#include "companion/commands.hpp"
#include "companion/mossel.hpp"
#include "companion/socket.hpp"
#include "publish/commands.hpp"
#include "relay/commands.hpp"
#include "relay/phone_handler.hpp"
#include "relay/service.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/endpoints.hpp"
#include "assets/asset_state.hpp"
#include "assets/commands.hpp"
#include "assets/flow_files.hpp"
#include "core/log.hpp"
#include "ipc/dispatcher.hpp"
#include "learning/commands.hpp"
#include "llm/commands.hpp"
#include "llm/settings.hpp"
#include "web/commands.hpp"
#include "flow/commands.hpp"
#include "flow/sop_home.hpp"
#include "web/web_services.hpp"
#include "mission/commands.hpp"
#include "dispatch/tool_backend.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/tool_hooks.hpp"
#include "tools/tool_registry.hpp"
#include "checkpoint/commands.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "tools/commands.hpp"
#include "tools/skill_tool.hpp"
#include "mission/mission_registry.hpp"
#include "mission/mission_services.hpp"
#include "platform/events.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/windows.hpp"
#include "protocol/tool_entry.hpp"
#include "skills/commands.hpp"
#include "skills/custom_skills.hpp"
#include "mcp/commands.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "store/task_lookups.hpp"
#include "browser/browser.hpp"
#include "browser/commands.hpp"
#include "platform/shell/chromium_host.hpp"
#include "platform/shell/exit_signals.hpp"
#include "terminal/commands.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/run_manager.hpp"

namespace varnel::app {

Shell::Shell() = default;
Shell::~Shell() = default;

namespace {

// The commands that write chats.db: they wait for the writers' connection and its commit far
// longer than they compute, so they get threads of their own, as many as a busy bridge
// has writers in flight, and never queue behind listings on the workers. Made on the
// first such command (a headless run has none); never destroyed, like the worker pool;
// run() shuts it down.
platform::LazyWorkerPool& store_writers() {
  static auto* pool = new platform::LazyWorkerPool(64);
  return *pool;
}

// The asset folder sits below flow, so forgetting a flow asset reaches flow through here.
class AppFlowFiles final : public assets::FlowFiles {
 public:
  Result<std::optional<std::string>> delete_sop_file(const std::string& path) const override {
    return flow::delete_sop_file(path);
  }
};

// A clean end leaves each store whole in its main file, so a copy of chats.db alone is a
// backup: the connections may outlive this path, and SQLite moves the log in only once
// the last one closes.
void checkpoint_stores(const Shell& shell) {
  const std::pair<const store::DbState*, const char*> stores[] = {
      {shell.state->find<store::DbState>(), "chats.db"},
      {shell.state->find<assets::AssetState>(), assets::kAssetsFile}};
  for (const auto& [db, name] : stores)
    if (db)
      if (auto st = db->checkpoint(); !st) log::error("[Varnel] Checkpoint of {} failed: {}", name, st.error());
}

// What the relay works with, handed to it once when it is made.
relay::RelayApp relay_services(const Shell& shell) {
  const auto& st = *shell.state;
  return relay::RelayApp{.db = st.find_shared<store::DbState>(),
                         .events = shell.events,
                         .endpoints = st.find_shared<platform::ServiceEndpoints>(),
                         .missions = st.find_shared<mission::MissionRegistry>(),
                         .mission_services = st.find_shared<mission::MissionServices>(),
                         .llm_settings = st.find_shared<llm::LlmSettings>()};
}

}  // namespace

std::int64_t reset_stale_running_tasks(store::Connection& conn) {
  // A task another live process runs is its own; only one whose process has gone is stale.
  auto stale = store::reset_stale_tasks_to_idle(conn, {"running"});
  const std::int64_t n = stale.found;
  if (n > 0) {
    if (!stale.reset)
      log::error("[startup] Resetting {} stale running task(s) to idle failed: {}", n, stale.reset.error());
    else
      log::error("[startup] Recovered {} stale running task(s) → idle", n);
  }
  return n;
}

Result<std::unique_ptr<Shell>> build_shell() {
  store::InitOptions init;
  init.add_custom_skill = skills::add_custom_skills;
  auto chats = store::init_database(init);
  if (!chats) return fail("Failed to initialize database: " + chats.error());
  // The first reset inside init_database may not have taken; nothing shares the
  // connection yet, so no lock.
  reset_stale_running_tasks(*chats);
  auto db = std::make_shared<store::DbState>(std::move(*chats));

  auto folder = platform::data_dir();
  platform::ensure_private_dir(folder);
  auto assets_db = assets::open_assets_database(folder);
  if (!assets_db) return fail("Failed to initialize assets database: " + assets_db.error());
  auto assets = std::make_shared<assets::AssetState>(std::move(*assets_db));
  // No take runs yet: what a crash left of one is cleared and recorded now.
  companion::recover_interrupted_takes(*assets);

  auto shell = std::make_unique<Shell>();
  shell->state = std::make_shared<ipc::StateRegistry>();
  shell->state->put(db);
  shell->state->put(assets);
  shell->state->put(std::shared_ptr<assets::FlowFiles>(std::make_shared<AppFlowFiles>()));
  shell->state->put(std::make_shared<platform::ServiceEndpoints>(platform::endpoints_from_env()));
  shell->state->put(std::make_shared<companion::TmListener>());
  shell->dispatcher = std::make_unique<ipc::Dispatcher>(
      shell->state, [](std::function<void()> job) { platform::worker_pool().submit(std::move(job)); });
  shell->dispatcher->set_blocking_executor(
      [](std::function<void()> job) { store_writers().get().submit(std::move(job)); });
  shell->main_thread = std::make_shared<platform::SerialExecutor>();
  shell->events = std::make_shared<platform::EventBus>();
  // A window learns once that nothing more is saved, and why.
  db->when_sync_fails([events = std::weak_ptr<platform::EventBus>(shell->events)](const std::string& text) {
    if (auto bus = events.lock()) bus->emit(platform::events::DatabaseSyncFailed{text});
  });
  shell->windows = std::make_shared<platform::shell::WindowRegistry>();
  // The browser starts on its first command; it needs no front end.
  auto browser = std::make_shared<browser::Browser>(std::make_shared<platform::shell::ChromiumHost>(shell->windows),
                                                    shell->events);
  shell->tool_table = process_tool_table(*shell->state->find<platform::ServiceEndpoints>(), browser);
  shell->dispatcher->set_main_executor(shell->main_thread);
  // Before the commands: the relay is handed the mission registry and services when it is made.
  shell->state->put(std::make_shared<mission::MissionRegistry>());
  // Mission turns run the agent's loop; the other neighbours fill their slots as they land.
  shell->tools = builtin_tool_backend();
  shell->state->put(mission_services(nullptr, shell->tools, shell->tool_table));
  try {
    // Each folder's commands, in the order they have always registered.
    using Registers = void (*)(ipc::Dispatcher&);
    for (Registers folder : {&llm::register_commands, &skills::register_commands, &mission::register_commands,
                             &sandbox::register_commands, &checkpoint::register_commands, &tools::register_commands})
      folder(*shell->dispatcher);
    catalogue::register_commands(*shell->dispatcher, shell->tool_table);
    for (Registers folder : {&web::register_commands, &flow::register_commands, &mcp::register_commands})
      folder(*shell->dispatcher);
    learning::register_commands(*shell->dispatcher, shell->tool_table);
    for (Registers folder : {&chat::register_commands, &companion::register_commands}) folder(*shell->dispatcher);
    assets::register_commands(*shell->dispatcher, shell->tool_table);
    for (Registers folder : {&terminal::register_commands, &browser::register_commands, &publish::register_commands})
      folder(*shell->dispatcher);
    shell->relay = std::make_shared<relay::RelayService>(relay_services(*shell));
    relay::register_commands(*shell->dispatcher, shell->relay);
    register_shell_commands(*shell->dispatcher);
  } catch (const std::logic_error& e) {
    return fail(e.what());  // a command registered twice
  }
  if (auto checked = check_registrations(*shell->dispatcher); !checked) return fail(checked.error());
  shell->state->put(shell->events);
  shell->state->put(shell->windows);
  // One run table for the process, handed the bus here: nothing reaches it through a
  // global. Every terminal reports its output and end to it.
  auto runs = std::make_shared<terminal::RunManager>(shell->events);
  shell->state->put(runs);
  shell->state->put(std::make_shared<terminal::PtyManager>(shell->events, runs));
  shell->state->put(std::move(browser));
  return shell;
}

MissionDeps mission_deps(const Shell& shell) {
  // Aliasing pointers: each shares the ownership of the managed state that holds it.
  auto held = [&]<class T>(T* p) { return std::shared_ptr<T>(shell.state, p); };
  MissionDeps d;
  d.db = held(shell.state->find<store::DbState>());
  d.registry = held(shell.state->find<mission::MissionRegistry>());
  d.events = shell.events;
  d.tools = shell.tools;
  d.tool_table = shell.tool_table;
  if (const auto* s = shell.state->find<llm::LlmSettings>()) d.settings = held(s);
  return d;
}

Status listen(Shell& shell, platform::shell::BridgeOptions opt) {
  if (opt.info_dir.empty()) opt.info_dir = platform::data_dir();
  platform::shell::CommandHandler handler = bridge_handler(*shell.dispatcher);
  if (shell.context) {
    const auto* db = shell.state->find<store::DbState>();
    try {
      shell.wiring =
          wire_shell(*shell.dispatcher, *shell.context, *shell.events,
                     db ? default_asset_scope(*db) : AssetScope{{platform::data_dir()}, {}, platform::data_dir()});
    } catch (const std::logic_error& e) {
      return fail(e.what());  // a plugin command registered twice
    }
    handler = shell.wiring->handler;
    opt.routes = shell.wiring->routes;
  }
  shell.bridge = std::make_unique<platform::shell::Bridge>(opt, std::move(handler), *shell.events, *shell.windows);
  auto* bridge = shell.bridge.get();
  // Closing "main" ends the process with 0, whatever other windows are open.
  shell.windows->on_close_requested([bridge](const std::string& label) {
    if (label == "main") bridge->request_exit(0);
  });
  return shell.bridge->start();
}

int run_app(int argc, char** argv) {
  apply_flags(argc, argv);
  const bool headless = headless_mode();
  // A headless run's signals are its own from its first moment: one that comes before the
  // bridge is there ends the run as soon as it is, cancelled, with its own result.
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  if (headless) platform::shell::watch_exit_signals([signalled] { signalled->store(true); });
  // Built from constants alone, so it is made beside the stores.
  appctx::PendingContext context;
  auto shell = build_shell();
  if (!shell) {
    log::error("{}", shell.error());
    return 1;
  }
  // Ends the process with 101 itself when the context cannot be built.
  (*shell)->context = context.get();

  platform::shell::BridgeOptions opt;
  auto port = platform::shell::bridge_port_from_env();
  if (!port) {
    log::error("{}", port.error());
    return 1;
  }
  opt.port = *port;
  // A headless run in the HOME of a running app leaves that app's bridge.json alone.
  opt.keep_live_bridge_file = headless;
  // A headless run's signals are its own: once its result file is written, none ends the
  // process by the signal, however late it comes.
  opt.handle_signals = !headless;
  if (auto st = listen(**shell, opt); !st) {
    log::error("{}", st.error());
    return 1;
  }
  auto* bridge = (*shell)->bridge.get();
  if (headless) {
    platform::shell::watch_exit_signals([bridge] { bridge->request_exit(0); });
    if (signalled->load()) bridge->request_exit(0);
  }
  SetupTasks tasks;
  // A headless run ends with the code its runner gives, also when a signal or a command
  // asked the process to end first: the runner then sees its mission cancelled and says so.
  auto verdict = std::make_shared<HeadlessVerdict>();
  tasks.run_headless_and_exit = [deps = mission_deps(**shell), bridge, verdict] {
    run_headless_and_exit(
        deps, [bridge](int code) { bridge->request_exit(code); }, verdict.get());
  };
  // Window mode only: app_setup never starts it headless.
  tasks.relay_forward_events = [service = (*shell)->relay] { service->start(relay::relay_handle_phone_message); };
  app_setup(
      platform::AppHandle{(*shell)->windows, (*shell)->events, [bridge](int code) { bridge->request_exit(code); }},
      tasks);
  int code = (*shell)->bridge->wait();
  // The process is ending: a later signal asks nothing more, and the bridge it would ask goes.
  if (headless) platform::shell::drop_exit_signal_watch();
  // Background jobs and mission turns (whose tokens descend from the background group's)
  // get one short grace to see the cancel and record their end; none outlives this path.
  constexpr auto kGrace = std::chrono::milliseconds(2000);
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  platform::shutdown_runtime(kGrace);
  (void)store_writers().shutdown(
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
               std::chrono::milliseconds(0)));
  if (auto missions = (*shell)->state->find_shared<mission::MissionRegistry>())
    while (missions->size() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  checkpoint_stores(**shell);
  if (headless) {
    // The verdict's code; from here on the runner writes none. A runner that never gave
    // its code wrote no verdict: that run did not succeed.
    return verdict->close().value_or(1);
  }
  return code;
}

}  // namespace varnel::app
