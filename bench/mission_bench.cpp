// Mission turn start-up and the project configuration read that every tool call makes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "mission/mission_registry.hpp"
#include "mission/project_config.hpp"
#include "mission/turn_spawner.hpp"
#include "store/sqlite.hpp"

using namespace varnel;

namespace {

// The // lines inside the literal are part of the text handed to the loader, and the permission
// block mixes plain values with a per-path object, so the timed read covers both shapes.
constexpr const char* kConfig = R"({
  // Project configuration as a team would keep it
  "mcp": {
    "files": {"type": "local", "command": ["npx", "-y", "@scope/server-files", "/srv/data"], "environment": {"LOG": "warn"}},
    "search": {"type": "remote", "url": "https://search.example.test/mcp", "headers": {"X-Team": "core"}, "timeout": 30},
    "db": {"type": "local", "command": ["uvx", "db-server", "--readonly"], "enabled": false}
  },
  "permission": {
    "run_shell": "ask", // every shell command asks
    "write_file": {"*": "ask", "README.md": "allow"},
    "delete_file": "deny",
    "browser_.*": "ask",
    "web_.*": "allow",
    "*": "allow"
  },
  "skills": {"paths": ["~/skills", "tools/skills", "/opt/shared/skills"]},
  "features": {"turn_diff_v2": true, "compaction_v2": true, "session_approval_v2": true, "seatbelt_shadow": false}
}
)";

std::filesystem::path workspace() {
  // A function-local static runs this once per process, so later calls return the same directory;
  // the process id in its name keeps two simultaneous runs apart.
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("varnel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::ofstream(d / "varnel.json") << kConfig;
    return d;
  }();
  return dir;
}

void BM_LoadProjectConfig(benchmark::State& state) {
  // Resolved before the loop, which keeps writing varnel.json out of the timing.
  const auto ws = workspace().string();
  for (auto _ : state) {
    auto cfg = mission::load_project_config(ws);
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadProjectConfig);

// spawn_mission_turn → body start → frame end (status written, events sent, entry removed).
void BM_SpawnTurnEmptyBody(benchmark::State& state) {
  auto conn = store::Connection::open(":memory:");
  (void)conn->execute_batch(
      "CREATE TABLE tasks (id TEXT PRIMARY KEY, status TEXT, last_turn_outcome TEXT);"
      "INSERT INTO tasks (id, status) VALUES ('t', 'idle');");
  store::DbState db(std::move(*conn));
  auto registry = std::make_shared<mission::MissionRegistry>();
  auto bus = std::make_shared<platform::EventBus>();
  std::promise<void>* done = nullptr;
  // A "running" update is ignored; the first other status releases the waiting iteration. A
  // promise can be set only once, so each iteration supplies a new one.
  auto sub = bus->subscribe([&](const std::string& name, const ojson& p) {
    if (name == "task-update" && p["status"] != "running" && done) done->set_value();
  });
  mission::TurnEnv env{bus, db, registry, {}};
  for (auto _ : state) {
    std::promise<void> finished;
    done = &finished;
    mission::spawn_mission_turn(env, "t", [](mission::TurnContext&) { return protocol::TurnOutcome{}; });
    // The event can arrive while the registry still holds the entry, so the loop also waits for
    // "t" to disappear before the next iteration spawns the same id.
    finished.get_future().wait();
    while (registry->contains("t")) std::this_thread::yield();
    // The promise dies at the end of this iteration; clearing the pointer stops a later event from
    // reaching a destroyed object.
    done = nullptr;
  }
}
// This thread mostly waits, so its CPU time would understate a turn; wall-clock time is used.
BENCHMARK(BM_SpawnTurnEmptyBody)->UseRealTime();

}  // namespace
