// The process's pool, serial executors, task groups, dedicated task threads and threads
// with a chosen stack size.
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/runtime.hpp"
#include "platform/task_threads.hpp"

namespace varnel::platform {

namespace {
// Never destroyed: a job that ignored the shutdown grace must not hold up exit in a
// static destructor.
LazyWorkerPool& process_pool() {
  static auto* pool = new LazyWorkerPool;
  return *pool;
}
}  // namespace

WorkerPool& worker_pool() { return process_pool().get(); }

// ---- SerialExecutor ----

struct SerialExecutor::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::function<void()>, CancelToken>> queue;
  bool stopping = false;
  // Set with the queue (under mu) and read without it, so a thread that has just run a job
  // can wait briefly for the next one before it sleeps on cv.
  std::atomic<bool> wanted{false};
  bool running = false;  // a job runs, on the thread or on a caller's (guarded by mu)
  std::thread thread;

  static void run_job(std::function<void()>& fn, const CancelToken& token) {
    CurrentTokenGuard guard(token);
    try {
      fn();
    } catch (...) {
      log::error("[VR-Runtime] main-thread job failed: {}", describe_exception(std::current_exception()));
    }
  }

  void work() {
    for (;;) {
      std::pair<std::function<void()>, CancelToken> job{nullptr, CancelToken::never()};
      spin_briefly(kBriefSpin, [&] { return wanted.load(std::memory_order_acquire); });
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return (stopping && queue.empty()) || (!queue.empty() && !running); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
        running = true;
        wanted.store(stopping || !queue.empty(), std::memory_order_relaxed);
      }
      run_job(job.first, job.second);
      job.first = nullptr;
      std::lock_guard lk(mu);
      running = false;
    }
  }
};

namespace {
// The executor whose job this thread runs in place of the executor's own thread.
thread_local const SerialExecutor* tl_serial_inline = nullptr;
}  // namespace

SerialExecutor::SerialExecutor(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this, name = std::move(name)] {
    name_this_thread(name);
    impl_->work();
  });
}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    impl_->wanted.store(true, std::memory_order_release);
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  // A job run in place on a caller's thread still uses this executor when it ends.
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return !impl_->running; });
}

void SerialExecutor::post(std::function<void()> job, const CancelToken& token) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->queue.emplace_back(std::move(job), token);
    impl_->wanted.store(true, std::memory_order_release);
  }
  impl_->cv.notify_one();
}

void SerialExecutor::run_or_post(std::function<void()> job, const CancelToken& token) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->running || !impl_->queue.empty() || impl_->stopping) {
      impl_->queue.emplace_back(std::move(job), token);
      impl_->wanted.store(true, std::memory_order_release);
      impl_->cv.notify_one();
      return;
    }
    impl_->running = true;
  }
  const auto* outer = std::exchange(tl_serial_inline, this);
  Impl::run_job(job, token);
  job = nullptr;
  tl_serial_inline = outer;
  bool awaited;
  {
    std::lock_guard lk(impl_->mu);
    impl_->running = false;
    // Only jobs posted meanwhile, or a stop, wait for this one to end; waking the idle
    // thread for nothing would cost every quick job a futex wake.
    awaited = !impl_->queue.empty() || impl_->stopping;
  }
  if (awaited) impl_->cv.notify_all();
}

bool SerialExecutor::on_this_thread() const {
  return tl_serial_inline == this || impl_->thread.get_id() == std::this_thread::get_id();
}

// ---- TaskGroup ----

TaskGroup::TaskGroup(const CancelToken& parent) : token_(parent.child()) {}

TaskGroup::~TaskGroup() {
  cancel_all();
  wait_all();
}

void TaskGroup::spawn(std::string name, std::function<void(const CancelToken&)> body) {
  auto h = spawn_task(std::move(name), token_.child(), std::move(body));
  std::lock_guard lk(mu_);
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });  // joins the ended ones
  tasks_.push_back(std::move(h));
}

void TaskGroup::adopt(TaskHandle task) {
  std::lock_guard lk(mu_);
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
  tasks_.push_back(std::move(task));
}

void TaskGroup::wait_all() {
  std::vector<TaskHandle> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.join();
}

bool TaskGroup::wait_all_for(std::chrono::milliseconds d) {
  const auto deadline = deadline_after(d);
  // Joined outside the lock: a child that starts or hands over a task while it winds
  // down must not wait for the very join that waits for it.
  std::vector<TaskHandle> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  bool ended = true;
  for (auto& t : all) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!t.join_for(std::max(left, std::chrono::milliseconds(0)), CancelToken::never())) {
      ended = false;
      break;
    }
  }
  std::erase_if(all, [](const TaskHandle& t) { return t.finished(); });
  if (!all.empty()) {
    std::lock_guard lk(mu_);
    for (auto& t : all) tasks_.push_back(std::move(t));
  }
  return ended;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(tasks_, [](const TaskHandle& t) { return !t.finished(); }));
}

TaskGroup& background_tasks() {
  static auto* group = new TaskGroup(CancelToken());
  return *group;
}

bool shutdown_runtime(std::chrono::milliseconds grace) {
  const auto deadline = deadline_after(grace);
  auto& group = background_tasks();
  group.cancel_all();
  bool ok = process_pool().shutdown(grace);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!group.wait_all_for(std::max(left, std::chrono::milliseconds(0)))) {
    log::error("[VR-Runtime] background tasks still running after the shutdown grace");
    // Let the process end without them; their handles must not join in a destructor.
    ok = false;
  }
  return ok;
}

// ---- TaskHandle ----

struct TaskHandle::State {
  std::string name;
  CancelToken token;
  std::thread thread;                     // empty for a pooled task
  std::atomic<std::thread::id> runner{};  // a pooled task's thread while its body runs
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
  bool on_own_thread() const {
    const auto me = std::this_thread::get_id();
    return thread.get_id() == me || runner.load(std::memory_order_acquire) == me;
  }
  // Until the body has ended (a pooled task's thread lives on).
  void wait_done() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

namespace {
thread_local TaskHandle::State* tl_task = nullptr;

// The body's run, on whichever thread carries it.
void run_body(const std::shared_ptr<TaskHandle::State>& s, std::function<void(const CancelToken&)>& body) {
  name_this_thread(s->name);
  tl_task = s.get();
  std::optional<std::string> err;
  {
    CurrentTokenGuard guard(s->token);
    try {
      body(s->token);
    } catch (...) {
      err = describe_exception(std::current_exception());
      log::error("[VR-Runtime] task {} failed: {}", s->name, *err);
    }
    body = nullptr;
  }
  tl_task = nullptr;
  s->runner.store(std::thread::id{}, std::memory_order_release);
  s->finish(std::move(err));
}

// Threads kept for pooled tasks. An idle one waits kKeepIdle for a job, then ends; a job
// that finds none idle starts a thread, so the number grows with the calls in flight.
class KeptThreads {
 public:
  // False when no thread could be started.
  bool run(std::function<void()> job) {
    {
      std::unique_lock lk(mu_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        // Woken after the unlock, the thread does not wake only to wait for the lock.
        lk.unlock();
        cv_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, job = std::move(job)]() mutable {
        job();
        job = nullptr;
        serve();
      }).detach();
    } catch (const std::system_error& e) {
      log::error("[VR-Runtime] cannot start a thread: {}", e.what());
      return false;
    }
    return true;
  }

 private:
  static constexpr std::chrono::seconds kKeepIdle{30};
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        ++idle_;
        const bool got = cv_.wait_for(lk, kKeepIdle, [&] { return !jobs_.empty(); });
        --idle_;
        if (!got) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
};

KeptThreads& kept_threads() {
  // Never destroyed: idle threads may still wait on it while the process exits.
  static auto* kept = new KeptThreads;
  return *kept;
}
}  // namespace

TaskHandle spawn_task(std::string name, CancelToken token, std::function<void(const CancelToken&)> body) {
  auto s = std::make_shared<TaskHandle::State>();
  s->name = std::move(name);
  s->token = std::move(token);
  try {
    s->thread = std::thread([s, body = std::move(body)]() mutable { run_body(s, body); });
  } catch (const std::system_error& e) {
    log::error("[VR-Runtime] cannot start task {}: {}", s->name, e.what());
    s->finish(std::string("cannot start thread: ") + e.what());
  }
  TaskHandle h;
  h.s_ = std::move(s);
  return h;
}

TaskHandle spawn_pooled_task(std::string name, CancelToken token, std::function<void(const CancelToken&)> body) {
  auto s = std::make_shared<TaskHandle::State>();
  s->name = std::move(name);
  s->token = std::move(token);
  const bool started = kept_threads().run([s, body = std::move(body)]() mutable {
    s->runner.store(std::this_thread::get_id(), std::memory_order_release);
    run_body(s, body);
  });
  if (!started) s->finish("cannot start thread");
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
    if (!s_->on_own_thread() && !s_->thread.joinable()) s_->wait_done();  // pooled, or never started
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

namespace {
void abort_task(TaskHandle::State& s, std::chrono::milliseconds grace) {
  if (grace.count() > 0) {
    s.token.cancel();
    std::unique_lock lk(s.mu);
    if (s.cv.wait_until(lk, deadline_after(grace), [&] { return s.done; })) return;
  }
  // The flag goes up before the wake-up so that the woken body sees it.
  s.aborted.store(true, std::memory_order_release);
  s.token.cancel();
}

bool task_done(TaskHandle::State& s) {
  std::lock_guard lk(s.mu);
  return s.done;
}
}  // namespace

void TaskHandle::abort(std::chrono::milliseconds grace) const {
  if (s_) abort_task(*s_, grace);
}

TaskRef TaskHandle::ref() const {
  TaskRef r;
  r.s_ = s_;
  return r;
}

void TaskRef::cancel() const {
  if (s_) s_->token.cancel();
}

void TaskRef::abort(std::chrono::milliseconds grace) const {
  if (s_) abort_task(*s_, grace);
}

bool TaskRef::finished() const { return !s_ || task_done(*s_); }

void TaskHandle::join() {
  if (!s_ || s_->on_own_thread()) return;
  s_->wait_done();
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

bool TaskHandle::finished() const { return !s_ || task_done(*s_); }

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
  bool started =
      pthread_attr_setstacksize(&attr, size) == 0 && pthread_create(&thread, &attr, stack_trampoline, &call) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
  return true;
}

}  // namespace varnel::platform
