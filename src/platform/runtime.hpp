// The process runtime: a worker pool for asynchronous IPC commands and short blocking
// jobs, dedicated threads for long-lived tasks with cancel/join handles, hierarchical
// cancellation tokens whose waits wake at once, and a thread-local "current token" slot.
// Tokens and handles are thread-safe; channels live in channel.hpp.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnel::platform {

// A steady-clock deadline `d` from now; saturates so "wait forever" figures never overflow.
// Inline, so that loaded modules, which link none of our libraries, share it.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds d) {
  using Clock = std::chrono::steady_clock;
  // A century is "forever" for every wait and keeps the nanosecond arithmetic in range.
  constexpr auto kForever = std::chrono::hours(24 * 365 * 100);
  if (d.count() <= 0) return Clock::now();
  if (d > std::chrono::duration_cast<std::chrono::milliseconds>(kForever)) return Clock::now() + kForever;
  return Clock::now() + d;
}

// Cancellation token. Copies share one state; a child is cancelled with its parent
// (and can be cancelled alone); a parent holds no strong reference to its children.
// Callbacks run once, on the cancelling thread, or at once (on the registering thread)
// when registered on a cancelled token.
class CancelToken {
 public:
  CancelToken();  // a fresh, uncancelled root
  // Copy only: a moved-from token must still be a usable token.
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;
  static CancelToken never();  // a token nobody cancels (cancel() is a no-op)
  CancelToken child() const;
  void cancel() const;
  bool cancelled() const;

  // Returns a registration; dropping it removes the callback, and waits for it to end
  // if it is running on another thread at that moment.
  [[nodiscard]] std::shared_ptr<void> on_cancel(const std::function<void()>& fn) const;
  // As on_cancel, but when the token is already cancelled returns null and runs nothing.
  [[nodiscard]] std::shared_ptr<void> on_cancel_if_live(std::function<void()> fn) const;

  // Waits until `pred` holds or the token is cancelled or `d` passes. Returns pred().
  // `lk` must hold `cv`'s mutex; cancel wakes the waiter through `cv`. The mutex is
  // released briefly before returning, so pred() is evaluated afresh at the end.
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::milliseconds d,
                Pred pred) const {
    if (pred()) return true;
    auto deadline = deadline_after(d);
    std::mutex* mu = lk.mutex();
    // Taking the mutex before notifying closes the gap between the waiter's check and its sleep.
    auto reg = on_cancel_if_live([mu, &cv] {
      { std::lock_guard g(*mu); }
      cv.notify_all();
    });
    if (!reg) return pred();
    cv.wait_until(lk, deadline, [&] { return pred() || cancelled(); });
    // Dropping the registration may wait for a callback in flight, which needs the mutex.
    lk.unlock();
    reg.reset();
    lk.lock();
    return pred();
  }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Sleeps for `d` unless the token is cancelled first. Returns false when cancelled.
bool sleep_for(std::chrono::milliseconds d, const CancelToken& token);

// The token of the task running on this thread (a never-cancelled token outside tasks).
const CancelToken& current_token();
// Sets the current token of this thread for its lifetime (it keeps its own copy).
class CurrentTokenGuard {
 public:
  explicit CurrentTokenGuard(const CancelToken& t);
  ~CurrentTokenGuard();
  CurrentTokenGuard(const CurrentTokenGuard&) = delete;
  CurrentTokenGuard& operator=(const CurrentTokenGuard&) = delete;

 private:
  CancelToken token_;
  const CancelToken* prev_;
};

// Fixed-size pool of worker threads fed from one queue in submission order. A job runs
// with its submitter's token as the thread's current token (so HTTP transfers and child
// processes started by the job see a cancel), and is cancelled too when the pool shuts
// down. A job that throws is logged; the worker carries on.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = 0);  // 0: hardware concurrency, at least 4
  ~WorkerPool();                              // finishes queued jobs, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void submit(std::function<void()> job);  // under current_token() of the submitting thread
  void submit(std::function<void()> job, const CancelToken& token);
  unsigned size() const;
  // Cancels every queued and running job, lets them end within `grace`, joins the workers
  // that did; true when all did. Jobs submitted afterwards run at once, cancelled.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A pool made on its first use, so a process that never uses it starts no threads for
// it, neither at start-up nor at shutdown. Shut down before that, it makes none; one
// made afterwards starts stopped (its jobs run at once, cancelled).
class LazyWorkerPool {
 public:
  explicit LazyWorkerPool(unsigned threads = 0) : threads_(threads) {}
  LazyWorkerPool(const LazyWorkerPool&) = delete;
  LazyWorkerPool& operator=(const LazyWorkerPool&) = delete;
  WorkerPool& get();
  // WorkerPool::shutdown on the pool when it exists; true when there is none.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  bool stop(WorkerPool& pool, std::chrono::milliseconds grace);

  unsigned threads_;
  std::once_flag made_;
  std::unique_ptr<WorkerPool> owned_;
  std::atomic<WorkerPool*> pool_{nullptr};
  std::atomic<bool> down_{false};
  std::atomic_flag stopped_;
};

// The process-wide pool (created on first use).
WorkerPool& worker_pool();

class TaskRef;

// A long-lived task on its own thread. cancel() cancels its token; abort() sets the
// aborted flag, which the body checks (aborted()) before any write after its last wait,
// and cancels; join() waits for the thread. Dropping the handle cancels and joins
// (unless detached, or dropped on the task's own thread, which detaches).
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept;
  ~TaskHandle();

  void cancel() const;
  // With a grace, the task is cancelled first and only marked aborted if it has not
  // finished within `grace`.
  void abort(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) const;
  void join();
  // Waits up to `d` (or until `waiter` is cancelled); true if the task has finished.
  bool join_for(std::chrono::milliseconds d, const CancelToken& waiter = current_token());
  bool finished() const;
  // The text of the exception that ended the body, if one did.
  std::optional<std::string> failure() const;
  bool valid() const { return static_cast<bool>(s_); }
  const CancelToken& token() const;
  // A reference that stops the task but leaves its joining to this handle's owner.
  TaskRef ref() const;
  // Lets the thread run on alone (for tasks that outlive their starter).
  void detach();

  struct State;

 private:
  friend TaskHandle spawn_task(std::string name, CancelToken token, std::function<void(const CancelToken&)> body);
  friend TaskHandle spawn_pooled_task(std::string name, CancelToken token,
                                      std::function<void(const CancelToken&)> body);
  void release() noexcept;
  std::shared_ptr<State> s_;
};

// Stops a task it does not own: cancel() and abort() as on its handle, never a join.
// Empty when default-made; any thread.
class TaskRef {
 public:
  TaskRef() = default;
  void cancel() const;
  void abort(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) const;
  bool finished() const;
  bool valid() const { return static_cast<bool>(s_); }

 private:
  friend class TaskHandle;
  std::shared_ptr<TaskHandle::State> s_;
};

// Starts `body` on a dedicated thread with `token` set as its current token.
// Exceptions from the body are caught and logged; they never cross the thread. If no
// thread can be started the failure is logged and the handle is already finished.
TaskHandle spawn_task(std::string name, CancelToken token, std::function<void(const CancelToken&)> body);
// The same on a kept thread: one that finished an earlier such task and waits a while for
// the next, else a new one. A task never waits behind another for a thread. For short
// tasks started often (tool calls), where starting a thread is a large share of the cost.
TaskHandle spawn_pooled_task(std::string name, CancelToken token, std::function<void(const CancelToken&)> body);
// True when the current task has been aborted (abort()); false outside tasks.
bool aborted();

// Structured concurrency for a fan-out: every child runs on its own thread under a child
// token of the group's, so cancelling the parent or the group reaches them all. The
// group cancels and joins what is left when it goes.
class TaskGroup {
 public:
  explicit TaskGroup(const CancelToken& parent = current_token());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const CancelToken& token() const { return token_; }
  void spawn(std::string name, std::function<void(const CancelToken&)> body);
  // Takes over a task started elsewhere (a tool call its round gave up on), so that it
  // is joined with the group's own; it keeps its own token.
  void adopt(TaskHandle task);
  void cancel_all() const { token_.cancel(); }
  void wait_all();
  // True when every child ended within `d`.
  bool wait_all_for(std::chrono::milliseconds d);
  std::size_t running() const;

 private:
  CancelToken token_;
  mutable std::mutex mu_;
  std::vector<TaskHandle> tasks_;
};

// How long a thread that has just done work polls for more before it sleeps. An idle
// vCPU here takes tens of microseconds to wake, more than a request and its reply take
// together; the wait is bounded, so an idle thread costs nothing.
inline constexpr std::chrono::microseconds kBriefSpin{200};

// Calls `ready` until it answers true (returns true) or `budget` has passed (false).
template <class Ready>
bool spin_briefly(std::chrono::nanoseconds budget, Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Hands the CPU to any thread that is waiting for one: spinning on a busy machine
    // would only delay the very work being waited for.
    std::this_thread::yield();
  }
}

// One thread that runs posted jobs one at a time in posting order: the stand-in for the
// desktop's main thread. Jobs run with the poster's token as current token. Dropping it
// runs what is queued, then joins.
class SerialExecutor {
 public:
  explicit SerialExecutor(std::string name = "varnel-main");
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;
  void post(std::function<void()> job, const CancelToken& token = current_token());
  // Runs `job` at once on the calling thread when nothing runs or waits here (in order
  // all the same: later jobs wait for it), else posts it. Spares an idle thread's
  // wake-up on the way of a quick job.
  void run_or_post(std::function<void()> job, const CancelToken& token = current_token());
  // True on the executor's thread, and on a thread running one of its jobs in place.
  bool on_this_thread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's background jobs (their token is cancelled at shutdown).
TaskGroup& background_tasks();
// The shutdown path: cancels background tasks and pool jobs and joins them within
// `grace`; true when everything ended in time.
bool shutdown_runtime(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Runs `fn` on a new thread with a stack of at least `stack_bytes` (the compiled-in
// context is built on 8 MiB) and joins it. Returns false if the thread could not be
// created; an exception from `fn` is rethrown here after the join.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace varnel::platform
