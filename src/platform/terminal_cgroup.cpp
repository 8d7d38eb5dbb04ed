#include "platform/terminal_cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "platform/os_error.hpp"
#include "platform/process_launch.hpp"

namespace varnel::platform {

namespace {

namespace fs = std::filesystem;

// Where the unified hierarchy is mounted, from this process's mount table.
std::optional<std::string> cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // "id parent dev root mountpoint options... - fstype source superoptions"
    auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream f(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (f >> id >> parent >> dev >> root >> point && root == "/") return point;
  }
  return std::nullopt;
}

// This process's own cgroup in the unified hierarchy ("0::/path").
std::optional<std::string> own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::/")) return line.substr(3);
  return std::nullopt;
}

bool write_text(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The folder of this process's terminals, made on first use; "" where none can be.
const std::string& terminals_folder() {
  static const std::string dir = []() -> std::string {
    auto mount = cgroup2_mount();
    auto own = own_cgroup();
    if (!mount || !own) return {};
    std::string prefix = detail::terminal_mark_prefix();
    prefix.pop_back();  // the mark's "-"
    std::string d = (fs::path(*mount) / own->substr(1) / ("varnel-" + prefix)).string();
    if (::mkdir(d.c_str(), 0755) != 0) {
      log::error("[VR-Process] terminals run without a cgroup of their own: {}", os_error(errno));
      return {};
    }
    std::error_code ec;
    if (!fs::exists(d + "/cgroup.kill", ec)) {
      ::rmdir(d.c_str());
      log::error("[VR-Process] terminals run without a cgroup of their own: the kernel has no cgroup.kill");
      return {};
    }
    detail::keeper_announce_cgroup(d);
    return d;
  }();
  return dir;
}

}  // namespace

std::optional<std::string> make_terminal_cgroup() {
  const std::string& root = terminals_folder();
  if (root.empty()) return std::nullopt;
  static std::atomic<unsigned> serial{0};
  std::string dir = root + "/t" + std::to_string(++serial);
  if (::mkdir(dir.c_str(), 0755) != 0) return std::nullopt;
  return dir;
}

bool in_cgroup(pid_t pid, const std::string& dir) {
  std::ifstream in(dir + "/cgroup.procs");
  for (long p; in >> p;)
    if (p == pid) return true;
  return false;
}

void kill_terminal_cgroup(const std::string& dir) {
  if (dir.empty()) return;
  (void)write_text(dir + "/cgroup.kill", "1");
  // The killed leave at once but not in the same instant; a cgroup in use cannot go.
  for (int i = 0; i < 50; ++i) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace varnel::platform
