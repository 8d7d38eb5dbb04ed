/*
 * Checks the registry that maps a task id to its running mission. The tests cover how the number
 * of shards is derived, what insert and remove hand back, and whether entries survive many threads
 * working at once. The last test runs a real task and stops it through the registry, which must
 * cancel and abort it without waiting for it to end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mission/mission_registry.hpp"

using namespace varnel;
using namespace varnel::mission;
using namespace std::chrono_literals;

namespace {

MissionEntry idle_entry(std::string run_id) { return MissionEntry{std::move(run_id), platform::CancelToken(), {}}; }

TEST(MissionRegistry, ShardCounts) {
  struct Case {
    unsigned processors;
    // The expected values are four times the processors, rounded up to a power of two, with zero
    // treated as one: 3 gives 12 and so 16, 5 gives 20 and so 32.
    std::size_t shards;
  } cases[] = {{0, 4}, {1, 4}, {2, 8}, {3, 16}, {4, 16}, {5, 32}, {16, 64}};
  for (auto c : cases) EXPECT_EQ(MissionRegistry::shard_count_for(c.processors), c.shards) << c.processors;
  // An explicit count is rounded up to a power of two as well, and 1 becomes 2.
  EXPECT_EQ(MissionRegistry(1).shard_count(), 2u);
  EXPECT_EQ(MissionRegistry(5).shard_count(), 8u);
  EXPECT_EQ(MissionRegistry().shard_count(), MissionRegistry::shard_count_for(std::thread::hardware_concurrency()));
}

TEST(MissionRegistry, InsertReplaceRemove) {
  MissionRegistry r;
  EXPECT_FALSE(r.remove("t"));
  EXPECT_FALSE(r.insert("t", idle_entry("run-1")));
  // Inserting under a taken key returns the displaced entry, so the caller can still deal with the
  // older run.
  auto old = r.insert("t", idle_entry("run-2"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->run_id, "run-1");
  EXPECT_EQ(r.size(), 1u);
  auto taken = r.remove("t");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->run_id, "run-2");
  EXPECT_FALSE(r.contains("t"));
  EXPECT_FALSE(r.remove("t"));
}

TEST(MissionRegistry, ConcurrentInsertsAndRemovalsLoseNothing) {
  MissionRegistry r(2);
  constexpr int kThreads = 8, kEach = 200;
  auto run = [&](auto fn) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Gives each thread its own range of keys: thread 3 at i = 5 handles 605. No two threads
        // touch the same key.
        for (int i = 0; i < kEach; ++i) fn(t * kEach + i);
      });
    for (auto& th : threads) th.join();
  };
  run([&](int n) { r.insert("task-" + std::to_string(n), idle_entry(std::to_string(n))); });
  EXPECT_EQ(r.size(), std::size_t{kThreads * kEach});
  // Threads only count mismatches; the single check follows after the join.
  std::atomic<int> wrong{0};
  run([&](int n) {
    auto e = r.remove("task-" + std::to_string(n));
    if (!e || e->run_id != std::to_string(n)) ++wrong;
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(r.size(), 0u);
}

TEST(MissionRegistry, StopCancelsAndAbortsWithoutWaiting) {
  MissionRegistry r;
  platform::CancelToken token;
  struct Flags {
    std::atomic<bool> saw_abort{false}, release{false};
  };
  // Shared ownership keeps the flags alive for the task as well as for the test.
  auto flags = std::make_shared<Flags>();
  auto handle = platform::spawn_task("mission", token, [flags](const platform::CancelToken& tok) {
    while (!tok.cancelled()) std::this_thread::sleep_for(1ms);
    // Read once, right after the cancel is noticed, so the abort has to be visible by then.
    flags->saw_abort = platform::aborted();
    // Keep running after the stop: stop_mission must not wait for this.
    while (!flags->release) std::this_thread::sleep_for(1ms);
  });
  r.insert("t", MissionEntry{"run", token, handle.ref()});  // the handle stays here and joins at the end
  stop_mission(r, "t");
  // The checks up to the release are EXPECT, not ASSERT: an early return would leave the task
  // looping and the handle's join would never finish.
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(r.contains("t"));
  for (int i = 0; i < 2000 && !flags->saw_abort; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(flags->saw_abort);
  // Must be set before the handle goes out of scope and joins.
  flags->release = true;
  stop_mission(r, "absent");  // no entry: nothing happens
}

}  // namespace
