/*
 * Exercises cancel tokens and the things that run code under them: tasks on their own or kept
 * threads, a serial executor, worker pools and a thread with a chosen stack. The usual pattern is
 * a body that sleeps up to 10 s on a token; a cancel, abort or dropped handle must end that sleep
 * early, and the body then records what it saw in a local of the test. Those locals are captured
 * by reference, so the body has to end before they go, which joining or dropping the handle
 * ensures.
 */
#include "platform/runtime.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <set>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a prompt wake-up is milliseconds; a missed one is the full 10 s.
constexpr auto kPrompt = 5s;

// The tree is root over a and sibling, with b under a. Cancels go from the leaf up, because
// cancelling root first would mark all four and leave nothing to tell apart.
TEST(CancelToken, ChildIsCancelledWithParentButNotTheReverse) {
  CancelToken root;
  CancelToken a = root.child();
  CancelToken b = a.child();
  CancelToken sibling = root.child();
  b.cancel();
  EXPECT_TRUE(b.cancelled());
  EXPECT_FALSE(a.cancelled());
  a.cancel();
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.cancelled());
  // A child made after the cancel starts cancelled.
  EXPECT_TRUE(root.child().cancelled());
}

TEST(CancelToken, CopiesShareOneState) {
  CancelToken t;
  CancelToken copy = t;
  CancelToken moved = std::move(copy);  // NOLINT(performance-move-const-arg): a move must be a copy
  moved.cancel();
  EXPECT_TRUE(t.cancelled());
  EXPECT_TRUE(copy.cancelled());  // NOLINT(bugprone-use-after-move): a moved-from token is still usable
}

TEST(CancelToken, DroppedChildrenLeaveNoCallbacksOnTheParent) {
  CancelToken root;
  std::weak_ptr<void> probe;
  {
    CancelToken c = root.child();
    auto reg = c.on_cancel([] {});
    probe = reg;
  }
  EXPECT_TRUE(probe.expired());
  // Many short-lived children must not pile up: each one's callback on the parent goes
  // with it, so cancelling the root afterwards reaches only the live child.
  for (int i = 0; i < 10000; ++i) (void)root.child();
  CancelToken live = root.child();
  root.cancel();
  EXPECT_TRUE(live.cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndAtOnceWhenAlreadyCancelled) {
  CancelToken t;
  int runs = 0;
  // The registration has to be kept in a variable: dropping it withdraws the callback.
  auto reg = t.on_cancel([&] { ++runs; });
  t.cancel();
  t.cancel();
  EXPECT_EQ(runs, 1);
  bool late = false;
  auto reg2 = t.on_cancel([&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_EQ(t.on_cancel_if_live([] {}), nullptr);
}

TEST(CancelToken, DroppedRegistrationDoesNotRun) {
  CancelToken t;
  bool ran = false;
  auto reg = t.on_cancel([&] { ran = true; });
  reg.reset();
  t.cancel();
  EXPECT_FALSE(ran);
}

TEST(CancelToken, ThrowingCallbackDoesNotStopTheOthers) {
  CancelToken t;
  bool second = false;
  auto r1 = t.on_cancel([] { throw std::runtime_error("boom"); });
  auto r2 = t.on_cancel([&] { second = true; });
  // The exception has to be swallowed inside cancel as well, since one that escaped here would
  // fail the test.
  t.cancel();
  EXPECT_TRUE(second);
}

TEST(CancelToken, DroppingARegistrationWaitsForItsCallbackInFlight) {
  CancelToken t;
  std::atomic<bool> entered{false}, finished{false};
  auto reg = t.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { t.cancel(); });
  // Without this wait the reset could come before the callback starts; it would then simply
  // withdraw it and finished would stay false.
  EXPECT_TRUE(varnel::testing::eventually([&] { return entered.load(); }));
  // The callback has begun and is likely in its 50 ms sleep, so reset has to block until finished
  // is set. A callback may thus use captured locals until its registration is gone.
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancelToken, NeverIsNotCancelledByAnyone) {
  CancelToken n = CancelToken::never();
  // A never() token ignores cancel, but a child of one has its own state and can be cancelled.
  n.cancel();
  EXPECT_FALSE(CancelToken::never().cancelled());
  CancelToken c = n.child();
  c.cancel();
  EXPECT_TRUE(c.cancelled());
  EXPECT_FALSE(n.cancelled());
}

TEST(CancelToken, WaitOnAlreadyCancelledTokenReturnsWithoutDeadlock) {
  CancelToken t;
  t.cancel();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  // mu is held here, and a callback added to a cancelled token runs at once on the calling thread.
  // A wake-up callback that locked mu there would block on its own thread, so the wait has to end
  // without doing so; the result is the predicate's false, with the lock held again.
  EXPECT_FALSE(t.wait_for(lk, cv, 10s, [] { return false; }));
  EXPECT_TRUE(lk.owns_lock());
}

TEST(CancelToken, CancelWakesEveryWaitAtOnce) {
  CancelToken root;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      CancelToken mine = root.child();
      // Waiters 0 and 2 sleep on the token alone; 1 and 3 wait on a condition variable they share,
      // so the cancel has to wake both forms.
      if (i % 2 == 0) {
        EXPECT_FALSE(sleep_for(10s, mine));
      } else {
        std::unique_lock lk(mu);
        EXPECT_FALSE(mine.wait_for(lk, cv, 10s, [] { return false; }));
      }
      ++woke;
    });
  }
  // Gives the threads time to start waiting. One that comes late gets an already cancelled child
  // and returns false too, so the result does not hang on the timing.
  std::this_thread::sleep_for(20ms);
  root.cancel();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke, 4);
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(CancelToken, WaitReturnsPredicateAndHonoursHugeLimits) {
  CancelToken t;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard g(mu);
    // Set under mu, so it cannot slip in between the waiter's check of the predicate and its
    // sleep.
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  // Adding milliseconds::max() to the present time would overflow a nanosecond clock, so the limit
  // cannot be turned into a deadline directly.
  EXPECT_TRUE(t.wait_for(lk, cv, std::chrono::milliseconds::max(), [&] { return ready; }));
  lk.unlock();
  setter.join();
  EXPECT_TRUE(sleep_for(1ms, t));  // an uncancelled sleep ends normally
  EXPECT_TRUE(sleep_for(-5ms, t));
}

TEST(CurrentToken, GuardSetsAndRestoresAndOwnsItsCopy) {
  EXPECT_FALSE(current_token().cancelled());
  CancelToken outer;
  {
    CurrentTokenGuard g1(outer);
    {
      CurrentTokenGuard g2(CancelToken().child());  // a temporary must not dangle
      EXPECT_FALSE(current_token().cancelled());
      // current_token() shares state with the guard's token, so this cancels the inner one; outer
      // stays live, as the check after the block shows.
      current_token().cancel();
      EXPECT_TRUE(current_token().cancelled());
    }
    EXPECT_FALSE(current_token().cancelled());
    outer.cancel();
    EXPECT_TRUE(current_token().cancelled());
  }
  EXPECT_FALSE(current_token().cancelled());
}

TEST(Task, RunsWithItsTokenAndIsCancelledPromptly) {
  CancelToken root;
  std::atomic<bool> saw_current{false};
  auto start = Clock::now();
  TaskHandle h = spawn_task("sleeper", root.child(), [&](const CancelToken& t) {
    // Sleeps on current_token() rather than t, to prove the task made its token current on its
    // thread.
    sleep_for(10s, current_token());
    saw_current = current_token().cancelled() && t.cancelled();
  });
  EXPECT_FALSE(h.join_for(10ms));
  root.cancel();
  EXPECT_TRUE(h.join_for(kPrompt));
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.token().cancelled());
  EXPECT_TRUE(saw_current);
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(Task, ExceptionIsCaughtAndReported) {
  TaskHandle h = spawn_task("thrower", CancelToken(), [](const CancelToken&) { throw std::runtime_error("bad"); });
  h.join();
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(h.failure(), "bad");
  TaskHandle ok = spawn_task("fine", CancelToken(), [](const CancelToken&) {});
  ok.join();
  EXPECT_EQ(ok.failure(), std::nullopt);
}

TEST(Task, AbortSetsTheFlagSeenAfterTheWait) {
  // -1 means the body never got that far, 0 that it saw the abort, 1 that it did not.
  std::atomic<int> wrote{-1};
  TaskHandle h = spawn_task("aborted", CancelToken(), [&](const CancelToken& t) {
    sleep_for(10s, t);
    wrote = aborted() ? 0 : 1;
  });
  // This may come before the body has started; the body still runs, its sleep ends at once and it
  // writes 0. The flag has to be up before the token's cancel wakes the body.
  h.abort();
  h.join();
  EXPECT_EQ(wrote, 0);
  EXPECT_FALSE(aborted());  // not inside a task
}

TEST(Task, AbortWithGraceLeavesAQuickFinisherUnaborted) {
  std::atomic<int> wrote{-1};
  TaskHandle h = spawn_task("graceful", CancelToken(), [&](const CancelToken& t) {
    sleep_for(10s, t);
    wrote = aborted() ? 0 : 1;
  });
  // The token is cancelled first and the flag follows only if the 10 s grace runs out. The body
  // ends at once, so it writes 1.
  h.abort(10s);
  h.join();
  EXPECT_EQ(wrote, 1);
}

TEST(Task, DroppingTheHandleCancelsAndJoins) {
  std::atomic<bool> ended{false};
  {
    TaskHandle h = spawn_task("dropped", CancelToken(), [&](const CancelToken& t) {
      sleep_for(10s, t);
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
  // Move-assigning over a running task does the same for the old one.
  std::atomic<bool> first_ended{false};
  TaskHandle h = spawn_task("first", CancelToken(), [&](const CancelToken& t) {
    sleep_for(10s, t);
    first_ended = true;
  });
  // The old task must be cancelled and joined within this assignment, or first_ended could still
  // be false on the next line.
  h = spawn_task("second", CancelToken(), [](const CancelToken&) {});
  EXPECT_TRUE(first_ended);
}

// A reference stops the task; its handle, not the reference, joins it.
TEST(Task, AReferenceAbortsWithoutOwning) {
  std::atomic<int> wrote{-1};
  TaskRef ref;
  EXPECT_FALSE(ref.valid());
  ref.abort();  // an empty reference does nothing
  TaskHandle h = spawn_task("referred", CancelToken(), [&](const CancelToken& t) {
    sleep_for(10s, t);
    wrote = aborted() ? 0 : 1;
  });
  ref = h.ref();
  (void)TaskRef(ref);  // dropping a copy neither cancels nor joins
  EXPECT_FALSE(h.token().cancelled());
  EXPECT_FALSE(ref.finished());
  ref.abort();
  h.join();
  EXPECT_EQ(wrote, 0);
  EXPECT_TRUE(ref.finished());
}

TEST(Task, DetachedTaskRunsOnAndHandleDroppedOnItsOwnThreadIsSafe) {
  std::atomic<bool> done{false};
  CancelToken t;
  {
    TaskHandle h = spawn_task("detached", t, [&](const CancelToken& tok) {
      sleep_for(10s, tok);
      done = true;
    });
    // After this, leaving the block neither cancels nor joins, and the test stops the task through
    // t instead.
    h.detach();
  }
  EXPECT_FALSE(t.cancelled());
  t.cancel();
  EXPECT_TRUE(varnel::testing::eventually([&] { return done.load(); }));

  // A task that ends up owning (and dropping) its own handle must not try to join itself.
  auto slot = std::make_shared<TaskHandle>();
  std::mutex mu;
  std::unique_lock lk(mu);
  std::atomic<bool> self_done{false};
  *slot = spawn_task("self-owner", CancelToken(), [&, slot](const CancelToken&) {
    std::lock_guard g(mu);  // waits until the handle is stored
    self_done = true;
  });
  // The task function's copy of slot is now the last owner, so the handle goes away on the very
  // thread it would have to join.
  slot.reset();
  lk.unlock();
  EXPECT_TRUE(varnel::testing::eventually([&] { return self_done.load(); }));
}

TEST(SerialExecutor, JobsRunInPlaceWhenIdleYetNeverTwoAtOnce) {
  std::atomic<int> inside{0}, most{0}, in_place{0};
  constexpr int kThreads = 6, kJobs = 40;
  std::vector<std::vector<int>> seen(kThreads);
  {
    SerialExecutor main("serial-test");
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < kJobs; ++i)
          main.run_or_post([&, t, i, me = std::this_thread::get_id()] {
            // inside counts the jobs now in progress; with one at a time it is 1 here on each run,
            // and so most ends at 1.
            int now = ++inside;
            most = std::max(most.load(), now);
            EXPECT_TRUE(main.on_this_thread());
            if (std::this_thread::get_id() == me) ++in_place;
            // A plain vector filled from whichever thread runs the job, which works only because
            // jobs never overlap.
            seen[t].push_back(i);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            --inside;
          });
      });
    for (auto& p : posters) p.join();
  }  // the executor runs what is queued before it goes
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(in_place.load(), 0);
  EXPECT_FALSE(SerialExecutor().on_this_thread());
  for (const auto& jobs : seen) {
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kJobs));
    EXPECT_TRUE(std::ranges::is_sorted(jobs));  // each poster's jobs in its order
  }
}

TEST(SerialExecutor, AJobPostedWhileOneRunsInPlaceRunsWhenItEnds) {
  SerialExecutor main("serial-test");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> later{false}, in_place_started{false};
  std::thread caller([&] {
    main.run_or_post([&] {
      in_place_started = true;
      released.wait();
    });
  });
  ASSERT_TRUE(varnel::testing::eventually([&] { return in_place_started.load(); }));
  main.post([&] { later = true; });
  // Not a matter of timing: the running job cannot end before release is set, and post has
  // returned without waiting for it.
  EXPECT_FALSE(later.load());
  release.set_value();
  caller.join();
  EXPECT_TRUE(varnel::testing::eventually([&] { return later.load(); }));
}

// ---- tasks on kept threads ----

TEST(PooledTask, RunsWithItsTokenAndJoinAndDropWaitForTheBody) {
  CancelToken root;
  std::atomic<bool> saw_current{false};
  TaskHandle h = spawn_pooled_task("sleeper", root.child(), [&](const CancelToken& t) {
    sleep_for(10s, current_token());
    saw_current = current_token().cancelled() && t.cancelled();
  });
  EXPECT_FALSE(h.join_for(10ms));
  root.cancel();
  EXPECT_TRUE(h.join_for(kPrompt));
  EXPECT_TRUE(saw_current);
  // Dropping a running one cancels it and returns only after its body ended.
  std::atomic<bool> ended{false};
  {
    TaskHandle d = spawn_pooled_task("dropped", CancelToken(), [&](const CancelToken& t) {
      sleep_for(10s, t);
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
  TaskHandle bad =
      spawn_pooled_task("thrower", CancelToken(), [](const CancelToken&) { throw std::runtime_error("bad"); });
  bad.join();
  EXPECT_EQ(bad.failure(), "bad");
}

TEST(PooledTask, ATaskNeverWaitsBehindAnotherAndThreadsAreKept) {
  // The first holds its thread until the second has run.
  std::atomic<bool> second_ran{false};
  TaskHandle a = spawn_pooled_task("first", CancelToken(), [&](const CancelToken&) {
    (void)varnel::testing::eventually([&] { return second_ran.load(); });
  });
  TaskHandle b = spawn_pooled_task("second", CancelToken(), [&](const CancelToken&) { second_ran = true; });
  b.join();
  a.join();
  EXPECT_TRUE(second_ran);
  // One after another, the tasks share a few threads instead of one each.
  std::set<pid_t> threads;
  for (int i = 0; i < 40; ++i) {
    pid_t tid = 0;
    // tid needs no atomic, as join makes the task's write visible before it is read.
    TaskHandle h = spawn_pooled_task("short", CancelToken(), [&](const CancelToken&) { tid = ::gettid(); });
    h.join();
    threads.insert(tid);
  }
  // The bound leaves slack, since join waits for the body and the thread may not be free again
  // when the next task comes.
  EXPECT_LT(threads.size(), 10u);
}

TEST(WorkerPool, RunsJobsConcurrentlyAndSurvivesThrowingJobs) {
  WorkerPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  // An exception that ended its worker would leave three, and the four jobs below could not all
  // meet.
  pool.submit([] { throw std::runtime_error("job failed"); });
  // Four jobs that each wait for all four to have started: only concurrent workers finish.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> met{0};
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lk, 10s, [&] { return started == 4; })) ++met;
    });
  }
  std::atomic<int> after{0};
  {
    WorkerPool drained(2);
    for (int i = 0; i < 50; ++i) drained.submit([&] { ++after; });
  }  // the destructor finishes the queue
  EXPECT_EQ(after, 50);
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return started == 4; }));
  lk.unlock();
  EXPECT_TRUE(varnel::testing::eventually([&] { return met >= 4; }));
  EXPECT_EQ(met, 4);
  EXPECT_GE(worker_pool().size(), 4u);
}

TEST(LazyWorkerPool, MakesItsThreadsOnFirstUseAndNoneWhenShutDownFirst) {
  // Kept for the process's life, as the process's own pools are: it never frees its pool.
  static auto& used = *new LazyWorkerPool(2);
  std::promise<void> ran;
  used.get().submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(used.get().size(), 2u);
  EXPECT_TRUE(used.shutdown(1s));
  EXPECT_TRUE(used.shutdown(1s));  // a second shutdown finds it stopped

  static auto& unused = *new LazyWorkerPool(2);
  EXPECT_TRUE(unused.shutdown(1s));
  // Made after its shutdown, it runs a job at once on the caller's thread, cancelled.
  bool cancelled = false;
  std::thread::id on;
  // submit returns after the job has run, so plain locals are enough here.
  unused.get().submit([&] {
    on = std::this_thread::get_id();
    cancelled = current_token().cancelled();
  });
  EXPECT_EQ(on, std::this_thread::get_id());
  EXPECT_TRUE(cancelled);
}

TEST(StackThread, RunsOnTheRequestedStackAndReportsFailure) {
  constexpr std::size_t k8MiB = 8u << 20;
  std::size_t got = 0;
  bool other_thread = false;
  auto caller = std::this_thread::get_id();
  ASSERT_TRUE(run_on_thread_with_stack(k8MiB, [&] {
    other_thread = std::this_thread::get_id() != caller;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &got);
    pthread_attr_destroy(&attr);
    // Touch most of the stack: a small default stack would fault here.
    volatile char big[6u << 20];
    big[0] = 1;
    big[sizeof(big) - 1] = 1;
  }));
  EXPECT_TRUE(other_thread);
  EXPECT_GE(got, k8MiB);
  EXPECT_THROW(run_on_thread_with_stack(k8MiB, [] { throw std::runtime_error("in context"); }), std::runtime_error);
  // Half the address range cannot be mapped as a stack, so no thread starts and the result is
  // false.
  EXPECT_FALSE(run_on_thread_with_stack(SIZE_MAX / 2, [] {}));
}

}  // namespace
}  // namespace varnel::platform
