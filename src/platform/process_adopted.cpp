// Where the terminals have no cgroup, this process is a child subreaper: a job that
// leaves its terminal's tree however it does (its shell died, or a program it became
// turned the shell's own subreaper mark off) comes back here instead of to init. What
// comes back is announced to the keeper, which ends it once this process has gone;
// closing a terminal ends it at once, and its end is reaped here. The programs a run
// leaves behind on purpose (an opener's browser) carry a mark of their own and are left
// alone. This process's own children are told apart by the record of what it started
// (kept from the moment it became a subreaper, when all its children were its own).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/process_launch.hpp"

namespace varnel::platform::detail {

namespace {

namespace fs = std::filesystem;

struct Adoptions {
  std::mutex mu;
  std::unordered_set<pid_t> own;        // started here; pruned once gone
  std::unordered_set<pid_t> announced;  // adopted and told to the keeper
  std::unordered_set<pid_t> shells;     // terminals' shells, while they live
  std::unordered_set<pid_t> kept;       // below a shell but out of its session: told to the keeper
  bool on = false;
};

Adoptions& adoptions() {
  static auto* a = new Adoptions;  // outlives static destruction: children may still start then
  return *a;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool carries_left_mark(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string env(1, '\0');
  env.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  env.push_back('\0');
  return env.find('\0' + left_mark() + '\0') != std::string::npos;
}

// This process's children, from each of its threads' lists.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "children");
    for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
  }
  return out;
}

bool zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The adopted children now, the ended ones reaped, the new ones announced. Left ones are not given.
std::vector<pid_t> collect() {
  auto& a = adoptions();
  std::vector<pid_t> out;
  std::lock_guard lk(a.mu);
  std::erase_if(a.own, [](pid_t p) { return !alive(p); });
  for (pid_t p : children()) {
    if (a.own.contains(p)) continue;
    if (zombie(p)) {
      if (a.announced.erase(p)) send_keeper('-', p);
      int st = 0;
      ::waitpid(p, &st, WNOHANG);
      continue;
    }
    if (carries_left_mark(p)) continue;
    if (a.announced.insert(p).second) send_keeper('+', p);
    out.push_back(p);
  }
  // A job that left its shell's session stays below the shell (its subreaper) only while
  // the shell lives, and the shell dies with this process: the keeper is told of it now.
  std::erase_if(a.shells, [](pid_t s) { return !alive(s) || zombie(s); });
  std::erase_if(a.kept, [](pid_t p) {
    if (alive(p) && !zombie(p)) return false;
    send_keeper('-', p);
    return true;
  });
  for (pid_t s : a.shells)
    for (pid_t p : process_descendants(s))
      if (!a.kept.contains(p) && ::getsid(p) != s && a.kept.insert(p).second) send_keeper('+', p);
  return out;
}

}  // namespace

const std::string& left_mark() {
  static const std::string mark = "VARNEL_LEFT=" + terminal_mark_prefix() + "left";
  return mark;
}

pid_t start_own_child(const std::function<pid_t()>& start) {
  auto& a = adoptions();
  std::lock_guard lk(a.mu);
  const pid_t pid = start();
  if (pid > 0 && a.on) a.own.insert(pid);
  return pid;
}

void adopt_orphans() {
  auto& a = adoptions();
  {
    std::lock_guard lk(a.mu);
    if (std::exchange(a.on, true)) return;
    // Until now nothing could come back here: every child there is was started here.
    for (pid_t p : children()) a.own.insert(p);
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) {
    log::error("[VR-Process] cannot take back what leaves a terminal: {}", os_error(errno));
    return;
  }
  try {
    std::thread([] {
      for (;;) {
        (void)collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::error("[VR-Process] cannot watch what leaves a terminal: {}", e.what());
  }
}

void watch_shell(pid_t shell) {
  auto& a = adoptions();
  std::lock_guard lk(a.mu);
  if (a.on) a.shells.insert(shell);
}

void end_adopted() {
  {
    auto& a = adoptions();
    std::lock_guard lk(a.mu);
    if (!a.on) return;
  }
  // What dies hands its own children here in turn: look again until none is left (bounded).
  for (int round = 0; round < 8; ++round) {
    auto found = collect();
    if (found.empty()) return;
    for (pid_t p : found) kill_process_tree(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace varnel::platform::detail
