/*
 * Checks two ways of keeping runs apart in one workspace: a lock whose waiters queue up, and a
 * hold that refuses at once and names the holder. Real threads compete for them. The lock tests
 * watch the queue length to know that a thread has arrived before they go on, so their outcome
 * does not hang on timing. The hold test instead repeats a race many times and collects the bad
 * refusals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "sandbox/sandbox_hold.hpp"
#include "sandbox/workspace_lock.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace varnel::sandbox {
namespace {

TEST(WorkspaceLock, GrantsInArrivalOrderAndSharesOneKeyPerFolder) {
  WorkspaceLockRegistry reg;
  auto dir = std::filesystem::temp_directory_path();
  auto first = reg.acquire(dir.string());
  std::mutex mu;
  std::vector<char> order;
  auto taker = [&](char name, const std::string& spelling) {
    return std::thread([&, name, spelling] {
      // The lock is declared before the guard and so released after it: each thread writes its
      // name while still holding the workspace, which makes `order` the order of grants.
      auto l = reg.acquire(spelling);
      std::lock_guard g(mu);
      order.push_back(name);
    });
  };
  auto a = taker('A', dir.string() + "/./");
  // The count includes the holder, so 2 means that A is waiting. B starts only after that, which
  // fixes the arrival order.
  ASSERT_TRUE(testing::eventually([&] { return reg.queued(dir.string()) == 2; }));
  // "x" need not exist: the spelling is reduced to the same folder, or B would get a separate lock
  // and the count would never reach 3.
  auto b = taker('B', (dir / "x" / "..").string());
  ASSERT_TRUE(testing::eventually([&] { return reg.queued(dir.string()) == 3; }));
  first.release();
  a.join();
  b.join();
  EXPECT_EQ(order, (std::vector<char>{'A', 'B'}));
  EXPECT_EQ(reg.queued(dir.string()), 0u);
}

TEST(WorkspaceLock, CancelledWaiterLeavesTheQueueAndOthersGoOn) {
  WorkspaceLockRegistry reg;
  auto held = reg.acquire("/no/such/workspace");
  platform::CancelToken token;
  std::optional<WorkspaceLock> got;
  std::thread waiter([&] { got = reg.acquire("/no/such/workspace", token); });
  ASSERT_TRUE(testing::eventually([&] { return reg.queued("/no/such/workspace") == 2; }));
  // The lock is still held here, so only the cancellation can end the wait, and the waiter comes
  // back without a lock.
  token.cancel();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  held.release();
  // The dropped ticket blocks nobody.
  auto again = reg.acquire("/no/such/workspace");
  EXPECT_EQ(reg.queued("/no/such/workspace"), 1u);
  // Other folders are independent.
  auto other = reg.acquire("/another/workspace");
  EXPECT_EQ(reg.queued("/another/workspace"), 1u);
}

// Runs that race for one workspace's hold: every refusal names the run that holds it,
// never "unknown" (the file read between the take and the write).
TEST(SandboxHold, ARefusalAlwaysNamesTheRunningTask) {
  testing::TempDir ws;
  std::mutex mu;
  std::vector<std::string> wrong;
  auto racer = [&](int n) {
    const std::string task = "task-" + std::to_string(n);
    for (int round = 0; round < 300; ++round) {
      auto held = hold_sandbox(ws.path().string(), task);
      if (held) {
        // Gives the other threads a chance to run while the hold is taken, so that they meet a
        // refusal; the hold ends with this round.
        std::this_thread::yield();
        continue;
      }
      const std::string& text = held.error();
      if (text.find("(task unknown)") != std::string::npos || text.find("(task task-") == std::string::npos) {
        std::lock_guard g(mu);
        wrong.push_back(text);
      }
    }
  };
  std::vector<std::thread> runs;
  for (int n = 0; n < 4; ++n) runs.emplace_back(racer, n);
  for (auto& t : runs) t.join();
  // front() is evaluated only when the expectation fails, so it never touches an empty list.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " refusals named no running task, the first: " << wrong.front();
}

}  // namespace
}  // namespace varnel::sandbox
