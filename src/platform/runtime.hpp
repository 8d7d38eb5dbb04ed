// The process runtime: a worker pool for asynchronous IPC commands and short blocking
// jobs, dedicated threads for long-lived tasks with cancel/join handles, hierarchical
// cancellation tokens whose waits wake at once, and a thread-local "current token" slot.
// Channels live in channel.hpp.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace varnel::platform {

// Cancellation token. Copies share one state; a child is cancelled with its parent
// (and can be cancelled alone). Callbacks run once, on the cancelling thread, or at
// once when registered on a cancelled token.
class CancelToken {
 public:
  CancelToken();                       // a fresh, uncancelled root
  static CancelToken never();          // a token nobody cancels (cheap, shared)
  CancelToken child() const;
  void cancel() const;
  bool cancelled() const;

  // Returns a registration; dropping it removes the callback.
  [[nodiscard]] std::shared_ptr<void> on_cancel(std::function<void()> fn) const;

  // Waits until `pred` holds or the token is cancelled or `d` passes. Returns pred().
  // `lk` must hold `mu`; the waiter is woken by cancel through `cv`.
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::milliseconds d,
                Pred pred) const {
    auto reg = on_cancel([&] {
      { std::lock_guard g(*lk.mutex()); }
      cv.notify_all();
    });
    cv.wait_for(lk, d, [&] { return pred() || cancelled(); });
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
class CurrentTokenGuard {
 public:
  explicit CurrentTokenGuard(const CancelToken& t);
  ~CurrentTokenGuard();
  CurrentTokenGuard(const CurrentTokenGuard&) = delete;

 private:
  const CancelToken* prev_;
};

// Fixed-size pool of worker threads; jobs run in submission order per worker.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = 0);  // 0: hardware concurrency, at least 4
  ~WorkerPool();                              // finishes queued jobs, then joins
  void submit(std::function<void()> job);
  unsigned size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool (created on first use).
WorkerPool& worker_pool();

// A long-lived task on its own thread. cancel() cancels its token; abort() cancels and
// sets the aborted flag, which the body checks (aborted()) before any write after its
// last wait; join() waits for the thread. Dropping the handle detaches nothing: it
// cancels and joins.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept;
  ~TaskHandle();

  void cancel() const;
  void abort() const;
  void join();
  // Waits up to `d`; true if the task has finished.
  bool join_for(std::chrono::milliseconds d);
  bool finished() const;
  bool valid() const { return static_cast<bool>(s_); }
  const CancelToken& token() const;
  // Lets the thread run on alone (for tasks that outlive their starter).
  void detach();

  struct State;

 private:
  friend TaskHandle spawn_task(std::string name, CancelToken token, std::function<void(const CancelToken&)> body);
  std::shared_ptr<State> s_;
};

// Starts `body` on a dedicated thread with `token` set as its current token.
// Exceptions from the body are caught and logged; they never cross the thread.
TaskHandle spawn_task(std::string name, CancelToken token, std::function<void(const CancelToken&)> body);
// True when the current task has been aborted (abort()); false outside tasks.
bool aborted();

// Thread with a given stack size (the compiled-in context is built on 8 MiB).
// Returns false if the thread could not be created; joins before returning.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace varnel::platform
