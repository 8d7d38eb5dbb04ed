// The process entry's work: flags into the environment, both per-user databases, the
// managed state, the dispatcher with every folder's commands, the compiled-in context
// and the loopback bridge in place of the window event loop. Shell owns all of it for
// the life of the process; it is built and served on the main thread.
#pragma once
#include <cstdint>
#include <memory>

#include "core/result.hpp"
#include "platform/shell/bridge.hpp"

namespace varnel::appctx {
struct AppContext;
}
namespace varnel::ipc {
class Dispatcher;
class StateRegistry;
}  // namespace varnel::ipc
namespace varnel::platform {
class EventBus;
class SerialExecutor;
}  // namespace varnel::platform
namespace varnel::platform::shell {
class WindowRegistry;
}
namespace varnel::store {
class Connection;
}
namespace varnel::protocol {
class ToolTable;
}
namespace varnel::turn {
class ToolBackend;
}
namespace varnel::relay {
class RelayService;
}

namespace varnel::app {

struct ShellWiring;

struct Shell {
  Shell();
  ~Shell();
  std::shared_ptr<ipc::StateRegistry> state;
  // Synchronous commands run here, one at a time, never on the bridge's threads.
  std::shared_ptr<platform::SerialExecutor> main_thread;
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  std::shared_ptr<platform::EventBus> events;
  std::shared_ptr<platform::shell::WindowRegistry> windows;
  std::shared_ptr<turn::ToolBackend> tools;  // every turn's built-in tools
  // Every turn's table: the built-in entries and the run-time tools registered here.
  std::shared_ptr<protocol::ToolTable> tool_table;
  std::shared_ptr<const appctx::AppContext> context;
  // The phone's relay: its commands now, its link and forwarders once the window is up.
  std::shared_ptr<relay::RelayService> relay;
  std::unique_ptr<ShellWiring> wiring;  // shell commands, pages and files; needs the context
  std::unique_ptr<platform::shell::Bridge> bridge;
};

// Resets tasks still "running" whose process has gone (no live process holds their
// mark) to "idle"; writes the start-up line when there were any, or the reason the reset
// failed. Returns the count found.
std::int64_t reset_stale_running_tasks(store::Connection& conn);

// Opens the stores and assembles the shell (managed state, dispatcher, windows); the
// error is the fatal text with the store's error.
Result<std::unique_ptr<Shell>> build_shell();
// What mission turns need of the shell's managed state.
struct MissionDeps;
MissionDeps mission_deps(const Shell& shell);
// Starts the bridge with the close rule of the main window; `opt.info_dir` empty means
// the per-user folder.
Status listen(Shell& shell, platform::shell::BridgeOptions opt);

// The whole process: returns its exit code.
int run_app(int argc, char** argv);

}  // namespace varnel::app
