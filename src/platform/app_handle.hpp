// AppHandle: what start-up code needs of the running application (its windows, its
// events, an exit request), and the process-wide write-once cell of the built-in skills
// folder for code that has none at hand. The cell is safe to read from any thread.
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
bool set_bundled_skills_dir(std::filesystem::path p);
std::optional<std::filesystem::path> bundled_skills_dir_cell();

// The application's resource folder: the folder of the running executable.
std::optional<std::filesystem::path> resource_dir(std::string* error = nullptr);

}  // namespace varnel::platform
