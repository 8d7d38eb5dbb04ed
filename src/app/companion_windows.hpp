// The setup hook and the mascot's companion windows ("pipkin-pet", "pipkin-chat") in the
// bridge's window registry. The hook runs once, on the main thread, when the shell starts;
// show_pipkin_pet runs on a worker and only touches the registry.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/app_handle.hpp"
#include "platform/shell/windows.hpp"

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::app {

// Real → 32-bit signed: the fraction dropped, clamped to the range, not-a-number is 0.
std::int32_t to_i32(double v);
// The pet's physical position at the bottom right of the monitor's whole rectangle.
std::pair<int, int> pet_position(const platform::shell::Monitor& m);

platform::shell::Window pet_window_spec();
platform::shell::Window chat_window_spec();
// Creates both windows; every failure is swallowed.
void create_companion_windows(platform::shell::WindowRegistry& windows);

// Headless mode is on exactly when VR_HEADLESS is "1".
bool headless_mode();

// Tasks the hook starts on the runtime; an empty one is not started.
struct SetupTasks {
  std::function<void()> relay_forward_events;
  std::function<void()> run_headless_and_exit;
};
void app_setup(const platform::AppHandle& app, const SetupTasks& tasks = {});

// show_pipkin_pet; the window registry is a managed object of the dispatcher.
void register_shell_commands(ipc::Dispatcher& d);

}  // namespace varnel::app
