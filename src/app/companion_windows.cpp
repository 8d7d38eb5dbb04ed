/*
 * Describes the two companion windows, places them from the primary monitor's size and scale, and
 * runs the shell's setup hook. The hook looks up the skills folder first, then takes one of two
 * roads: headless hides the main window and starts the runner, otherwise the relay task starts and
 * the windows are created. The registry is the shared state, and show_pipkin_pet later finds the
 * pet there by the label its spec gave it.
 */
#include "app/companion_windows.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/log.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/runtime.hpp"

namespace varnel::app {

using platform::shell::Monitor;
using platform::shell::Window;
using platform::shell::WindowRegistry;

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  // The range checks come before the cast because casting an out-of-range double to an integer is
  // undefined; both limits are exact as doubles.
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(v));
}

// The pet's size and its margins are scaled before they are taken off the monitor's far edges. On
// a 1920 by 1080 monitor at the origin with scale 1, x is 1920 - 128 - 16 = 1776 and y is 1080 -
// 128 - 64 - 88 = 800.
std::pair<int, int> pet_position(const Monitor& m) {
  const double s = m.scale;
  // Widened so monitors near the 32-bit edge cannot overflow before clamping.
  std::int64_t x = std::int64_t(m.x) + m.width - to_i32(128 * s) - to_i32(16 * s);
  std::int64_t y = std::int64_t(m.y) + m.height - to_i32(128 * s) - to_i32(64 * s) - to_i32(88 * s);
  return {to_i32(double(x)), to_i32(double(y))};
}

Window pet_window_spec() {
  Window w;
  w.label = "pipkin-pet";
  w.title = "Pipkin";
  w.url = "index.html";
  w.width = 128;
  w.height = 128;
  w.resizable = false;
  w.visible = true;
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.shadow = false;
  w.centered = false;
  return w;
}

Window chat_window_spec() {
  Window w;
  w.label = "pipkin-chat";
  w.title = "Ask Pipkin";
  w.url = "index.html";
  w.width = 760;
  w.height = 580;
  w.min_width = 520;
  w.min_height = 440;
  w.resizable = true;
  w.visible = false;
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.shadow = false;
  w.centered = true;
  return w;
}

void create_companion_windows(WindowRegistry& windows) {
  // The pet is updated only if its creation succeeded; a failure here does not stop the chat
  // window from being tried.
  if (windows.create(pet_window_spec())) {
    windows.update("pipkin-pet", [](Window& w) { w.all_workspaces = true; });
    if (auto m = windows.primary_monitor()) {
      auto [x, y] = pet_position(*m);
      windows.update("pipkin-pet", [x, y](Window& w) {
        w.x = x;
        w.y = y;
      });
    }
  }
  Window chat = chat_window_spec();
  if (auto m = windows.primary_monitor()) {
    // Centres the scaled window: 760 by 580 on a 1920 by 1080 monitor at the origin with scale 1
    // gives x 580 and y 250.
    chat.x = to_i32(m->x + (m->width - to_i32(chat.width * m->scale)) / 2.0);
    chat.y = to_i32(m->y + (m->height - to_i32(chat.height * m->scale)) / 2.0);
  }
  (void)windows.create(std::move(chat));
}

bool headless_mode() {
  const char* v = std::getenv("VR_HEADLESS");
  return v && std::string_view(v) == "1";
}

namespace {

// The body is copied into the task, so it may outlive the SetupTasks it came from.
void start(const std::function<void()>& body, const char* name) {
  // In the process's background group, so shutdown cancels and joins it.
  platform::background_tasks().spawn(name, [body](const platform::CancelToken&) { body(); });
}

}  // namespace

void app_setup(const platform::AppHandle& app, const SetupTasks& tasks) {
  const bool headless = headless_mode();
  std::string why;
  if (auto res = platform::resource_dir(&why)) {
    platform::set_bundled_skills_dir(*res / "skills");
  } else {
    log::error("[skills] could not resolve bundled skills dir: {}", why);
  }
  if (headless) {
    if (app.windows) app.windows->update("main", [](Window& w) { w.visible = false; });
    if (tasks.run_headless_and_exit) start(tasks.run_headless_and_exit, "headless-runner");
    return;
  }
  if (tasks.relay_forward_events) start(tasks.relay_forward_events, "relay-forward");
  if (app.windows) create_companion_windows(*app.windows);
}

void register_shell_commands(ipc::Dispatcher& d) {
  d.async("show_pipkin_pet", [](ipc::Call& c) -> Result<ojson> {
    auto& windows = c.state<WindowRegistry>("app");
    // Shown, put on top, focused, in that order; a closed pet is not recreated.
    windows.update("pipkin-pet", [](Window& w) { w.visible = true; });
    windows.update("pipkin-pet", [](Window& w) { w.always_on_top = true; });
    windows.update("pipkin-pet", [](Window& w) { w.focused = true; });
    return ojson(nullptr);
  });
}

}  // namespace varnel::app
