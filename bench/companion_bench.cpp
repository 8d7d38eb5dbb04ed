// The companion link against its loopback fake: how long an inbox fetch of 1,000
// assigned tasks holds the database lock, how long a dispatch frame takes to reach a
// client of the bridge's /events as "tm-task-dispatched", and what the idle listener
// adds to the resident set, before and after 10,000 frames.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/bridge_client.hpp"
#include "companion/inbox.hpp"
#include "companion/socket.hpp"
#include "platform/events.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/windows.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "support/companion/fake_companion.hpp"
#include "quiet.hpp"

namespace fs = std::filesystem;
using namespace varnel;
using namespace varnel::testing;
using namespace varnel::testing::companion_fake;

namespace {

constexpr const char* kKey = "bench-key";
constexpr const char* kDevice = "bench-device";

using bench::Quiet;

// A fresh chats.db in a folder of its own, removed at the end.
struct BenchDb {
  BenchDb() {
    std::string tmpl = (fs::temp_directory_path() / "varnel-companion-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    folder = tmpl;
    auto conn = store::init_database(folder);
    if (!conn) std::abort();
    db = std::make_shared<store::DbState>(std::move(*conn));
  }
  ~BenchDb() {
    db.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  void exec(const std::string& sql) {
    auto g = db->lock();
    if (!g || !g->conn().execute_batch(sql)) std::abort();
  }
  void configure() {
    exec(std::string("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('api_key', '") + kKey +
         "'), ('device_id', '" + kDevice + "'), ('enabled', 'true')");
  }
  fs::path folder;
  std::shared_ptr<store::DbState> db;
};

json assigned(int n, const std::string& goal) {
  json tasks = json::array();
  for (int i = 0; i < n; ++i)
    tasks.push_back({{"task_id", "t" + std::to_string(i)},
                     {"goal", goal + " " + std::to_string(i)},
                     {"status", "pending"},
                     {"priority", "high"},
                     {"from_user", "Ann"},
                     {"room", {{"project_id", "p1"}, {"project_name", "Room"}, {"members", {"a", "b"}}}}});
  return {{"tasks", tasks}};
}

// The lock hold of one inbox fetch of 1,000 tasks: the whole write under the lock, as
// tm_sync_task_inbox runs it. Range 0: every row new; 1: every row refreshed.
void BM_InboxFetchLockHold(benchmark::State& state) {
  BenchDb b;
  const json first = assigned(1000, "Write it"), second = assigned(1000, "Write it again");
  bool flip = false;
  for (auto _ : state) {
    if (state.range(0) == 0) b.exec("DELETE FROM tm_inbox");
    const json& reply = flip ? second : first;
    flip = !flip;
    auto g = b.db->lock();
    auto t0 = std::chrono::steady_clock::now();
    auto counts = companion::upsert_assigned_tasks(g->conn(), reply);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (counts.synced != 1000) std::abort();
  }
}
BENCHMARK(BM_InboxFetchLockHold)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

companion::SocketDeps deps_for(BenchDb& b, FakeCompanion& fake, std::shared_ptr<platform::EventBus> bus) {
  companion::SocketDeps d;
  d.db = b.db;
  d.bus = std::move(bus);
  d.endpoints.tm_api_base = fake.api_base();
  d.endpoints.tm_ws_url = fake.ws_url();
  return d;
}

// From the push of a new_task frame to the client's read of its "tm-task-dispatched".
// The acknowledgement and the reconcile the frame starts finish, untimed, before the
// next frame.
void BM_DispatchToEvents(benchmark::State& state) {
  Quiet quiet;
  BenchDb b;
  b.configure();
  FakeCompanion fake;
  fake.expect_device(kKey, kDevice);
  fake.route("POST", "/tasks/ack", json_reply({{"ok", true}}), HeaderRule::AuthOnly);
  fake.route("GET", "/tasks/assigned", json_reply({{"tasks", json::array()}}));
  auto bus = std::make_shared<platform::EventBus>();
  platform::shell::WindowRegistry windows;
  platform::shell::BridgeOptions opt;
  opt.handle_signals = false;
  opt.info_dir = b.folder;
  platform::shell::Bridge bridge(
      opt,
      [](const platform::shell::BridgeCall&, const platform::shell::BridgeReply& r) {
        r(ojson(nullptr));
        return true;
      },
      *bus, windows);
  if (!bridge.start()) return state.SkipWithError("the bridge did not start");
  EventSocket events(bridge.port(), bridge.token());
  companion::TmListener listener;
  listener.restart(deps_for(b, fake, bus));
  auto next_named = [&](std::string_view name, std::string_view action = {}) {
    while (auto m = events.next()) {
      auto j = json::parse(*m, nullptr, false);
      if (j.value("event", "") != name) continue;
      if (action.empty() || j["payload"].value("action", "") == action) return true;
    }
    return false;
  };
  if (!next_named("tm-ws-status") || !fake.wait_open(1)) return state.SkipWithError("the listener did not connect");
  int n = 0;
  for (auto _ : state) {
    const json frame = {{"channel", "task_dispatch"},
                        {"event", "new_task"},
                        {"data", {{"task_id", "t" + std::to_string(++n)}, {"goal", "Write it"}}}};
    auto t0 = std::chrono::steady_clock::now();
    fake.push(frame);
    if (!next_named("tm-task-dispatched")) return state.SkipWithError("the event socket closed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!next_named("tm-inbox-update", "reconcile")) return state.SkipWithError("the event socket closed");
  }
  listener.stop();
}
BENCHMARK(BM_DispatchToEvents)->UseManualTime()->Unit(benchmark::kMicrosecond);

double resident_kib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The resident set the connected, idle listener adds, and again after 10,000 frames the
// listener reads and passes over or forwards (insights, unknown and malformed frames).
void BM_IdleListenerMemory(benchmark::State& state) {
  Quiet quiet;
  for (auto _ : state) {
    BenchDb b;
    b.configure();
    FakeCompanion fake;
    auto bus = std::make_shared<platform::EventBus>();
    std::atomic<int> insights{0};
    auto sub = bus->subscribe([&](const std::string& name, const ojson&) {
      if (name == "tm-intelligence") ++insights;
    });
    const double before = resident_kib();
    companion::TmListener listener;
    listener.restart(deps_for(b, fake, bus));
    if (!fake.wait_open(1)) return state.SkipWithError("the listener did not connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double idle = resident_kib();
    // In batches, each read before the next goes out, so the fake's own send queue
    // stays small and the figure is the listener's.
    constexpr int kFrames = 10000, kBatch = 300;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kFrames;) {
      for (int j = 0; j < kBatch && i < kFrames; ++j, ++i) {
        if (i % 3 == 0)
          fake.push({{"channel", "intelligence"}, {"event", "insight"}, {"data", {{"n", i}}}});
        else if (i % 3 == 1)
          fake.push({{"type", "status"}, {"channel", "other"}, {"data", {{"n", i}}}});
        else
          fake.push_text("{not json " + std::to_string(i));
      }
      while (insights < (i + 2) / 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (insights < (kFrames + 2) / 3) return state.SkipWithError("the frames were not all read");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double after = resident_kib();
    listener.stop();
    state.counters["idle_added_KiB"] = idle - before;
    state.counters["after_10k_frames_added_KiB"] = after - before;
  }
}
BENCHMARK(BM_IdleListenerMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
