// The relay link against its loopback fake: a phone's request_sync answered with the
// sync frame over a seeded database (10 tasks of 200 steps, 2,000 messages, workspaces
// of 5,000 files), with the longest wait a probe saw for the database lock while the
// snapshot was built; and the resident set while 10,000 frames are dropped during an
// outage. Repetitions interleave; the report gives medians and ranges.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ipc/call.hpp"
#include "platform/events.hpp"
#include "quiet.hpp"
#include "relay/link.hpp"
#include "relay/service.hpp"
#include "relay/snapshot.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "store/vr_config.hpp"
#include "support/relay/fake_relay.hpp"

namespace fs = std::filesystem;
using namespace varnel;
using namespace std::chrono_literals;
using testing::relay_fake::FakeRelay;

namespace {

// Second field of statm, the resident pages, turned into KiB: with 4,096-byte pages, 2,500 of them
// give 10,000. If the read fails, the count keeps its zero and so does the result.
long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Seeded store, state registry and fake relay shared by both benchmarks. Members are built before
// the constructor body runs, so the fake already has a URL when the configuration rows are
// written.
struct World {
  World() {
    std::string tmpl = (fs::temp_directory_path() / "varnel-relay-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer;
    // afterwards tmpl holds the real folder name.
    if (!mkdtemp(tmpl.data())) std::abort();
    folder = tmpl;
    auto conn = store::init_database(folder);
    if (!conn) std::abort();
    db = std::make_shared<store::DbState>(std::move(*conn));
    state->put(db);
    state->put(std::make_shared<platform::EventBus>());
    auto g = db->lock();
    auto& c = g->conn();
    // One transaction around the 4,020 rows of the loop (402 for each task), so that they are not
    // committed one by one.
    if (!c.execute_batch("BEGIN")) std::abort();
    // Each task gets its own conversation and a workspace of 10 folders with 50 files, which is
    // 500 files a task.
    for (int t = 0; t < 10; ++t) {
      const auto id = "task-" + std::to_string(t);
      const auto ws = fs::path(folder) / ("ws" + std::to_string(t));
      for (int d = 0; d < 10; ++d) {
        fs::create_directories(ws / ("dir" + std::to_string(d)));
        for (int f = 0; f < 50; ++f)
          std::ofstream(ws / ("dir" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt")) << "x";
      }
      (void)c.execute("INSERT INTO conversations (id, title) VALUES (?1, 't')", {"c-" + id});
      (void)c.execute(
          "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES (?1, ?2, 'g', 'idle', ?3)",
          {id, "c-" + id, ws.string()});
      for (int s = 0; s < 200; ++s)
        (void)c.execute(
            "INSERT INTO task_steps (task_id, description, status, result) VALUES (?1, 'step', 'done', 'ok')", {id});
      for (int m = 0; m < 200; ++m)
        (void)c.execute("INSERT INTO messages (conversation_id, role, content) VALUES (?1, 'assistant', ?2)",
                        {"c-" + id, std::string(200, 'm')});
    }
    store::create_vr_config_table(c);
    store::set_vr_config_value(c, "phone_device_id", "dev");
    store::set_vr_config_value(c, "bind_until", "0");
    store::set_vr_config_value(c, "relay_token", "bench");
    // Points the link at the fake in this process.
    store::set_vr_config_value(c, "relay_url", relay.url());
    if (!c.execute_batch("COMMIT")) std::abort();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::string folder;
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<ipc::StateRegistry> state = std::make_shared<ipc::StateRegistry>();
  FakeRelay relay;
};

// Built at the first call and kept for the life of the process, so repetitions reuse one seeding.
World& world() {
  static auto* w = new World();
  return *w;
}

// One service for all runs, its queue opened before any caller can get it. The link thread and the
// benchmark thread may both ask first; the static's initialisation makes one wait for the other.
relay::RelayService& the_service() {
  static auto s = [] {
    auto p = std::make_shared<relay::RelayService>(
        relay::RelayApp{.db = world().db, .events = world().state->find_shared<platform::EventBus>()});
    p->open_queue();
    return p;
  }();
  return *s;
}

void BM_RequestSyncRoundTrip(benchmark::State& state) {
  // Declared first, so it also covers the seeding in world() and is destroyed last, after the link
  // thread has been joined.
  bench::Quiet quiet;
  auto& w = world();
  // Runs the phone's side of the exchange: a frame without a type reads as "" and is ignored, and
  // an empty snapshot result sends nothing.
  relay::PhoneFrameHandler handler = [](relay::RelayService& a, const json& f) {
    if (f.value("type", "") == "request_sync")
      if (auto s = relay::relay_handle_request(a)) a.send(std::move(*s));
  };
  platform::CancelToken token;
  std::thread link([&] { relay::relay_link(the_service(), handler, relay::Timeouts{}, token); });
  if (!w.relay.wait_hellos(w.relay.hellos() + 1, 60s)) std::abort();
  (void)w.relay.next_of_type("sync", 60s);  // the one after the hello
  double longest_wait_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> probing{true};
    double worst = 0;
    // Takes and releases the database lock about every 50 µs while the snapshot is built, keeping
    // the longest wait. Only this thread touches worst until the join, so it needs no atomic.
    std::thread probe([&] {
      while (probing) {
        auto t0 = std::chrono::steady_clock::now();
        { auto g = w.db->lock(); }
        worst =
            std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(50us);
      }
    });
    // The timed span runs from the request to the sync frame's arrival at the fake; starting and
    // joining the probe stay outside it.
    auto t0 = std::chrono::steady_clock::now();
    w.relay.send(json{{"type", "request_sync"}});
    auto frame = w.relay.next_of_type("sync", 60s);
    auto spent = std::chrono::steady_clock::now() - t0;
    probing = false;
    probe.join();
    if (!frame) state.SkipWithError("no sync frame");
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    // A maximum over the iterations of one run, not an average: waits of 2, 9 and 3 ms report 9.
    longest_wait_ms = std::max(longest_wait_ms, worst);
  }
  state.counters["longest_lock_wait_ms"] = longest_wait_ms;
  // Cancel comes before join, as the link thread works until its token tells it to stop.
  token.cancel();
  link.join();
}
// Manual time makes the report use the value set in each iteration instead of the loop's own
// clock.
BENCHMARK(BM_RequestSyncRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

// The fake refuses before the link starts, so no connection is up while frames are sent. Refusal
// is lifted only after the join, because the fake is shared with the other benchmark.
void BM_OutageDropsFramesWithFlatMemory(benchmark::State& state) {
  bench::Quiet quiet;
  auto& w = world();
  w.relay.set_refuse(true);
  platform::CancelToken token;
  relay::PhoneFrameHandler none = [](relay::RelayService&, const json&) {};
  std::thread link([&] { relay::relay_link(the_service(), none, relay::Timeouts{}, token); });
  // 10,000 of these carry about 1,950 KiB of token text, so keeping them all would show in the
  // added resident set.
  const auto frame = json{{"type", "chat-stream"}, {"data", {{"token", std::string(200, 't')}}}};
  // Overwritten in each iteration: the counters describe the last of the three, when earlier sends
  // have already warmed the allocator.
  long before = 0, after = 0;
  for (auto _ : state) {
    before = rss_kib();
    for (int i = 0; i < 10000; ++i) the_service().send(frame);
    after = rss_kib();
  }
  state.counters["rss_before_KiB"] = static_cast<double>(before);
  state.counters["rss_added_KiB"] = static_cast<double>(after - before);
  // Shows how many frames the service still holds after the sends, beside the memory figure.
  state.counters["queued"] = static_cast<double>(the_service().queue().size());
  token.cancel();
  link.join();
  w.relay.set_refuse(false);
}
BENCHMARK(BM_OutageDropsFramesWithFlatMemory)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
