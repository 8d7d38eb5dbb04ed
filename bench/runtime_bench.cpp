// Costs of the runtime's building blocks: a dedicated task, a worker-pool round trip,
// a token child and a cancel that wakes a waiter.
#include <benchmark/benchmark.h>

#include <future>

#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace vp = varnel::platform;
using namespace std::chrono_literals;

static void BM_SpawnTaskAndJoin(benchmark::State& state) {
  for (auto _ : state) {
    vp::TaskHandle h = vp::spawn_task("bench", vp::CancelToken(), [](const vp::CancelToken&) {});
    h.join();
  }
}
BENCHMARK(BM_SpawnTaskAndJoin);

static void BM_WorkerPoolRoundTrip(benchmark::State& state) {
  vp::WorkerPool& pool = vp::worker_pool();
  for (auto _ : state) {
    vp::OneShot<int> done;
    pool.submit([done] { done.send(1); });
    benchmark::DoNotOptimize(done.wait(10s, vp::CancelToken::never()));
  }
}
BENCHMARK(BM_WorkerPoolRoundTrip);

static void BM_WorkerPoolRoundTripPromise(benchmark::State& state) {
  vp::WorkerPool& pool = vp::worker_pool();
  for (auto _ : state) {
    std::promise<int> p;
    auto f = p.get_future();
    pool.submit([&p] { p.set_value(1); });
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_WorkerPoolRoundTripPromise);

static void BM_ChildTokenCreateAndDrop(benchmark::State& state) {
  vp::CancelToken root;
  for (auto _ : state) benchmark::DoNotOptimize(root.child());
}
BENCHMARK(BM_ChildTokenCreateAndDrop);

static void BM_CancelWakesSleepingTask(benchmark::State& state) {
  for (auto _ : state) {
    vp::CancelToken t;
    vp::OneShot<bool> started;
    vp::TaskHandle h = vp::spawn_task("sleeper", t, [started](const vp::CancelToken& tok) {
      started.send(true);
      vp::sleep_for(10s, tok);
    });
    started.wait(10s, vp::CancelToken::never());
    t.cancel();
    h.join();
  }
}
BENCHMARK(BM_CancelWakesSleepingTask);

static void BM_RunProcessTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vp::run_process(vp::Command::program({"true"})));
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond);

// The same start while this process holds 512 MiB of touched memory, as a long mission
// does: a start must not cost more as the process grows.
static void BM_RunProcessTrueLargeProcess(benchmark::State& state) {
  std::vector<char> held(512u << 20, 1);
  benchmark::DoNotOptimize(held.data());
  for (auto _ : state) benchmark::DoNotOptimize(vp::run_process(vp::Command::program({"true"})));
}
BENCHMARK(BM_RunProcessTrueLargeProcess)->Unit(benchmark::kMicrosecond);
