#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "platform/process.hpp"
#include "platform/process_launch.hpp"
#include "platform/runtime.hpp"
#include "support/wait.hpp"

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;
using varnel::testing::eventually;

// A missed wake-up costs the full hour; a prompt one is milliseconds.
constexpr auto kForever = std::chrono::hours(1);

TEST(WorkerPool, JobRunsUnderItsSubmittersToken) {
  WorkerPool pool(2);
  CancelToken caller;
  std::promise<bool> woke;
  {
    CurrentTokenGuard g(caller);
    pool.submit([&] { woke.set_value(sleep_for(kForever, current_token())); });
  }
  CancelToken explicit_token;
  std::promise<bool> woke2;
  pool.submit([&] { woke2.set_value(sleep_for(kForever, current_token())); }, explicit_token);
  caller.cancel();
  explicit_token.cancel();
  auto f = woke.get_future(), f2 = woke2.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(f.get());  // woken by the cancel, not the hour
  EXPECT_FALSE(f2.get());
}

TEST(WorkerPool, ShutdownCancelsRunningJobsAndJoins) {
  WorkerPool pool(3);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i)
    pool.submit(
        [&] {
          sleep_for(kForever, current_token());
          ++ended;
        },
        CancelToken::never());  // even a never-cancelled submitter is stopped by shutdown
  EXPECT_TRUE(pool.shutdown(20s));
  EXPECT_EQ(ended.load(), 3);
  bool ran_cancelled = false;
  pool.submit([&] { ran_cancelled = current_token().cancelled(); });  // after shutdown: at once
  EXPECT_TRUE(ran_cancelled);
}

TEST(TaskGroup, CancelAllReachesEveryChildAndWaitJoins) {
  CancelToken parent;
  TaskGroup group(parent);
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i)
    group.spawn("child", [&](const CancelToken& t) {
      if (!sleep_for(kForever, t)) ++woken;
    });
  EXPECT_EQ(group.running(), 4u);
  group.cancel_all();
  group.wait_all();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_FALSE(parent.cancelled());  // the group's cancel stays below its parent

  TaskGroup second(parent);
  std::atomic<bool> saw{false};
  second.spawn("child", [&](const CancelToken& t) { saw = !sleep_for(kForever, t); });
  parent.cancel();  // a parent's cancel reaches the group's children
  EXPECT_TRUE(second.wait_all_for(20s));
  EXPECT_TRUE(saw.load());
}

TEST(TaskGroup, DroppingTheGroupCancelsAndJoins) {
  std::atomic<bool> finished{false};
  {
    TaskGroup group(CancelToken::never());
    group.spawn("child", [&](const CancelToken& t) {
      sleep_for(kForever, t);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(Shutdown, ProcessEndsWithinItsGraceWhileBackgroundJobsRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        background_tasks().spawn("bg", [](const CancelToken& t) { sleep_for(kForever, t); });
        worker_pool().submit([] { sleep_for(kForever, current_token()); });
        // A job that ignores every cancel must not hold the exit past the grace.
        worker_pool().submit([] { std::this_thread::sleep_for(kForever); });
        bool all = shutdown_runtime(2s);
        std::_Exit(all ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        background_tasks().spawn("bg", [](const CancelToken& t) { sleep_for(kForever, t); });
        worker_pool().submit([] { sleep_for(kForever, current_token()); });
        std::_Exit(shutdown_runtime(20s) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SpawnProcess, DroppedChildrenShareOneReaper) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    auto c = spawn_process(Command::program({"cat"}));
    ASSERT_TRUE(c.has_value());
    pids.push_back(c->pid());
  }  // each cat ends once its stdin closes
  EXPECT_TRUE(eventually([] { return detail::background_reap_count() == 0; }));
  for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << p;  // not even a zombie
}

TEST(SpawnProcess, WriteToAFullPipeWatchesTheTokenAndTheLimit) {
  // `sleep` never reads its stdin, so the pipe fills and the write must wait.
  auto c = spawn_process(Command::program({"sleep", "60"}), SpawnOptions{Stdio::pipe, Stdio::null, Stdio::null, {}});
  ASSERT_TRUE(c.has_value());
  std::string big(1 << 20, 'x');
  auto timed = c->write_stdin(big, CancelToken::never(), 200ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), "Write timed out");
  CancelToken t;
  auto later = std::async(std::launch::async, [&] { return c->write_stdin(big, t, kForever); });
  std::this_thread::sleep_for(50ms);
  t.cancel();
  ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
  auto r = later.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Write cancelled");
  c->kill_group(SIGKILL);
  c->wait();
}

}  // namespace
}  // namespace varnel::platform
