// Worker pool, dedicated task threads and threads with a chosen stack size.
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <exception>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "platform/runtime.hpp"

namespace varnel::platform {

namespace {

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace

// ---- WorkerPool ----

struct WorkerPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  bool stopping = false;

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping and drained
        job = std::move(queue.front());
        queue.pop_front();
      }
      run(job);
    }
  }

  static void run(std::function<void()>& job) {
    try {
      job();
    } catch (...) {
      log::error("[VR-Runtime] worker job failed: {}", describe(std::current_exception()));
    }
    job = nullptr;  // captured state goes before the worker waits again
  }
};

WorkerPool::WorkerPool(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    try {
      impl_->threads.emplace_back([this] {
        name_this_thread("varnel-worker");
        impl_->work();
      });
    } catch (const std::system_error& e) {
      log::error("[VR-Runtime] cannot start a worker thread: {}", e.what());
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->threads) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
  if (impl_->threads.empty()) {  // no thread could be started: run it here rather than never
    Impl::run(job);
    return;
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->queue.push_back(std::move(job));
  }
  impl_->cv.notify_one();
}

unsigned WorkerPool::size() const { return static_cast<unsigned>(impl_->threads.size()); }

WorkerPool& worker_pool() {
  static WorkerPool pool;
  return pool;
}

// ---- TaskHandle ----

struct TaskHandle::State {
  std::string name;
  CancelToken token;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool detached = false;
  std::optional<std::string> failure;
  std::atomic<bool> aborted{false};
  std::mutex join_mu;

  void finish(std::optional<std::string> err) {
    {
      std::lock_guard lk(mu);
      done = true;
      failure = std::move(err);
    }
    cv.notify_all();
  }
  bool on_own_thread() const { return thread.get_id() == std::this_thread::get_id(); }
};

namespace {
thread_local TaskHandle::State* tl_task = nullptr;
}  // namespace

TaskHandle spawn_task(std::string name, CancelToken token, std::function<void(const CancelToken&)> body) {
  auto s = std::make_shared<TaskHandle::State>();
  s->name = std::move(name);
  s->token = std::move(token);
  try {
    s->thread = std::thread([s, body = std::move(body)]() mutable {
      name_this_thread(s->name);
      tl_task = s.get();
      std::optional<std::string> err;
      {
        CurrentTokenGuard guard(s->token);
        try {
          body(s->token);
        } catch (...) {
          err = describe(std::current_exception());
          log::error("[VR-Runtime] task {} failed: {}", s->name, *err);
        }
        body = nullptr;
      }
      tl_task = nullptr;
      s->finish(std::move(err));
    });
  } catch (const std::system_error& e) {
    log::error("[VR-Runtime] cannot start task {}: {}", s->name, e.what());
    s->finish(std::string("cannot start thread: ") + e.what());
  }
  TaskHandle h;
  h.s_ = std::move(s);
  return h;
}

bool aborted() { return tl_task && tl_task->aborted.load(std::memory_order_acquire); }

TaskHandle& TaskHandle::operator=(TaskHandle&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { release(); }

void TaskHandle::release() noexcept {
  if (!s_) return;
  bool detached;
  {
    std::lock_guard lk(s_->mu);
    detached = s_->detached;
  }
  if (!detached) {
    s_->token.cancel();
    std::lock_guard lk(s_->join_mu);
    if (s_->thread.joinable()) {
      if (s_->on_own_thread())
        s_->thread.detach();
      else
        s_->thread.join();
    }
  }
  s_.reset();
}

void TaskHandle::cancel() const {
  if (s_) s_->token.cancel();
}

void TaskHandle::abort(std::chrono::milliseconds grace) const {
  if (!s_) return;
  if (grace.count() > 0) {
    s_->token.cancel();
    std::unique_lock lk(s_->mu);
    if (s_->cv.wait_until(lk, deadline_after(grace), [&] { return s_->done; })) return;
  }
  // The flag goes up before the wake-up so that the woken body sees it.
  s_->aborted.store(true, std::memory_order_release);
  s_->token.cancel();
}

void TaskHandle::join() {
  if (!s_ || s_->on_own_thread()) return;
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->done; });
  }
  std::lock_guard lk(s_->join_mu);
  if (s_->thread.joinable()) s_->thread.join();
}

bool TaskHandle::join_for(std::chrono::milliseconds d, const CancelToken& waiter) {
  if (!s_) return true;
  bool done;
  {
    std::unique_lock lk(s_->mu);
    done = waiter.wait_for(lk, s_->cv, d, [&] { return s_->done; });
  }
  if (done) join();
  return done;
}

bool TaskHandle::finished() const {
  if (!s_) return true;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<std::string> TaskHandle::failure() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->failure;
}

const CancelToken& TaskHandle::token() const {
  static const CancelToken never_token = CancelToken::never();
  return s_ ? s_->token : never_token;
}

void TaskHandle::detach() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    s_->detached = true;
  }
  std::lock_guard lk(s_->join_mu);
  if (s_->thread.joinable()) s_->thread.detach();
}

// ---- threads with a stack size ----

namespace {
struct StackCall {
  const std::function<void()>* fn;
  std::exception_ptr error;
};

void* stack_trampoline(void* arg) {
  auto* call = static_cast<StackCall*>(arg);
  try {
    (*call->fn)();
  } catch (...) {
    call->error = std::current_exception();
  }
  return nullptr;
}
}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  if (size > SIZE_MAX - page) return false;
  size = (size + page - 1) / page * page;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  StackCall call{&fn, nullptr};
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, size) == 0 &&
                 pthread_create(&thread, &attr, stack_trampoline, &call) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
  return true;
}

}  // namespace varnel::platform
