// The worker pool: a fixed set of threads that run submitted jobs, and the pool made on
// first use.
#include <deque>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/runtime.hpp"
#include "platform/task_threads.hpp"

namespace varnel::platform {

// ---- WorkerPool ----

struct WorkerPool::Impl {
  struct Job {
    std::function<void()> fn;
    CancelToken token;
    std::shared_ptr<void> stop_reg;  // cancels `token` when the pool stops
  };

  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::deque<Job> queue;
  std::vector<std::thread> threads;
  CancelToken stop;
  unsigned busy = 0;
  bool stopping = false;

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping and drained
        job = std::move(queue.front());
        queue.pop_front();
        ++busy;
      }
      run(job);
      {
        std::lock_guard lk(mu);
        --busy;
      }
      idle_cv.notify_all();
    }
  }

  Job make_job(std::function<void()> fn, const CancelToken& submitter) {
    Job j{std::move(fn), submitter.child(), nullptr};
    j.stop_reg = stop.on_cancel([t = j.token] { t.cancel(); });
    return j;
  }

  static void run(Job& job) {
    {
      CurrentTokenGuard guard(job.token);
      try {
        job.fn();
      } catch (...) {
        log::error("[VR-Runtime] worker job failed: {}", describe_exception(std::current_exception()));
      }
    }
    job = Job{};  // captured state goes before the worker waits again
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
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

void WorkerPool::submit(std::function<void()> job) { submit(std::move(job), current_token()); }

void WorkerPool::submit(std::function<void()> job, const CancelToken& token) {
  auto j = impl_->make_job(std::move(job), token);
  bool inline_run;
  {
    std::lock_guard lk(impl_->mu);
    inline_run = impl_->threads.empty() || impl_->stopping;
    if (!inline_run) impl_->queue.push_back(std::move(j));
  }
  // No thread could be started, or the pool is gone: run it here rather than never.
  if (inline_run) return Impl::run(j);
  impl_->cv.notify_one();
}

bool WorkerPool::shutdown(std::chrono::milliseconds grace) {
  impl_->stop.cancel();
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  std::unique_lock lk(impl_->mu);
  bool ended =
      impl_->idle_cv.wait_until(lk, deadline_after(grace), [&] { return impl_->queue.empty() && impl_->busy == 0; });
  lk.unlock();
  if (!ended) {
    log::error("[VR-Runtime] worker jobs still running after the shutdown grace");
    return false;
  }
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  return true;
}

unsigned WorkerPool::size() const { return static_cast<unsigned>(impl_->threads.size()); }

WorkerPool& LazyWorkerPool::get() {
  std::call_once(made_, [this] {
    owned_ = std::make_unique<WorkerPool>(threads_);
    auto* pool = owned_.get();
    pool_.store(pool);
    // A shutdown that came first found no pool to stop.
    if (down_.load()) (void)stop(*pool, std::chrono::milliseconds(0));
  });
  return *pool_.load();
}

bool LazyWorkerPool::shutdown(std::chrono::milliseconds grace) {
  down_.store(true);
  auto* pool = pool_.load();
  return pool ? stop(*pool, grace) : true;
}

bool LazyWorkerPool::stop(WorkerPool& pool, std::chrono::milliseconds grace) {
  // The maker and a shutdown may both come here; the pool's threads are joined once.
  if (stopped_.test_and_set()) return true;
  return pool.shutdown(grace);
}

}  // namespace varnel::platform
