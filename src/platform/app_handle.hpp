// AppHandle: what code needs of the running application (its windows, its events, an
// exit request), plus the process-wide write-once cells that hand it, and the built-in
// skills folder, to code that has none at hand. The cells are safe to read from any thread.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace varnel::platform {

class EventBus;
namespace shell {
class WindowRegistry;
}

struct AppHandle {
  std::shared_ptr<shell::WindowRegistry> windows;
  std::shared_ptr<EventBus> events;
  std::function<void(int code)> request_exit;
};

// The first write wins; later writes are ignored. Returns whether this one was stored.
bool set_global_app_handle(AppHandle h);
std::optional<AppHandle> current_app_handle();

bool set_bundled_skills_dir(std::filesystem::path p);
std::optional<std::filesystem::path> bundled_skills_dir_cell();

// The application's resource folder: the folder of the running executable.
std::optional<std::filesystem::path> resource_dir(std::string* error = nullptr);

}  // namespace varnel::platform
