// Cancellation tokens, the current-token slot and cancellable sleeps.
#include "platform/runtime.hpp"

#include <list>

#include "core/log.hpp"

namespace varnel::platform {

struct CancelToken::State {
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };

  bool never = false;
  std::atomic<bool> is_cancelled{false};
  std::mutex mu;
  std::condition_variable done_cv;  // signals the end of the callback in flight
  std::list<Entry> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::shared_ptr<void> parent_reg;  // this child's registration on its parent

  void cancel() {
    if (never) return;
    {
      std::lock_guard lk(mu);
      if (is_cancelled.load(std::memory_order_relaxed)) return;
      is_cancelled.store(true, std::memory_order_release);
    }
    for (;;) {
      Entry e;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) {
          running_id = 0;
          break;
        }
        e = std::move(callbacks.front());
        callbacks.pop_front();
        running_id = e.id;
        running_thread = std::this_thread::get_id();
      }
      run_guarded(e.fn);
      {
        std::lock_guard lk(mu);
        running_id = 0;
      }
      done_cv.notify_all();
    }
  }

  void remove(std::uint64_t id) {
    std::unique_lock lk(mu);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->id == id) {
        callbacks.erase(it);
        return;
      }
    }
    // Running elsewhere: the owner of the registration may free what the callback uses
    // as soon as we return, so wait for it. On the cancelling thread itself, just return.
    if (running_id == id && running_thread != std::this_thread::get_id())
      done_cv.wait(lk, [&] { return running_id != id; });
  }

  static void run_guarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::error("[VR-Runtime] cancel callback failed: {}", e.what());
    } catch (...) {
      log::error("[VR-Runtime] cancel callback failed");
    }
  }
};

namespace {

struct Registration {
  std::weak_ptr<CancelToken::State> state;
  std::uint64_t id;
  ~Registration() {
    if (auto s = state.lock()) s->remove(id);
  }
};

const std::shared_ptr<CancelToken::State>& never_state() {
  static const auto s = [] {
    auto st = std::make_shared<CancelToken::State>();
    st->never = true;
    return st;
  }();
  return s;
}

// A non-null registration that removes nothing (never tokens keep no callbacks).
std::shared_ptr<void> inert_registration() {
  static const std::shared_ptr<void> r = std::make_shared<int>(0);
  return r;
}

}  // namespace

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

CancelToken CancelToken::never() { return CancelToken(never_state()); }

CancelToken CancelToken::child() const {
  if (s_->never) return CancelToken();
  auto c = std::make_shared<State>();
  std::weak_ptr<State> weak = c;
  // The parent holds only a weak link; the child's registration leaves the parent's
  // list when the child's last copy goes.
  c->parent_reg = on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return CancelToken(std::move(c));
}

void CancelToken::cancel() const { s_->cancel(); }

bool CancelToken::cancelled() const { return s_->is_cancelled.load(std::memory_order_acquire); }

std::shared_ptr<void> CancelToken::on_cancel(const std::function<void()>& fn) const {
  auto reg = on_cancel_if_live(fn);
  if (reg) return reg;
  State::run_guarded(fn);
  return inert_registration();
}

std::shared_ptr<void> CancelToken::on_cancel_if_live(std::function<void()> fn) const {
  if (s_->never) return inert_registration();
  std::lock_guard lk(s_->mu);
  if (s_->is_cancelled.load(std::memory_order_relaxed)) return nullptr;
  std::uint64_t id = s_->next_id++;
  s_->callbacks.push_back({id, std::move(fn)});
  auto reg = std::make_shared<Registration>();
  reg->state = s_;
  reg->id = id;
  return reg;
}

bool sleep_for(std::chrono::milliseconds d, const CancelToken& token) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  token.wait_for(lk, cv, d, [] { return false; });
  return !token.cancelled();
}

namespace {
thread_local const CancelToken* tl_current = nullptr;
}  // namespace

const CancelToken& current_token() {
  static const CancelToken never_token = CancelToken::never();
  return tl_current ? *tl_current : never_token;
}

CurrentTokenGuard::CurrentTokenGuard(const CancelToken& t) : token_(t), prev_(tl_current) { tl_current = &token_; }

CurrentTokenGuard::~CurrentTokenGuard() { tl_current = prev_; }

}  // namespace varnel::platform
