#include "platform/events.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/log.hpp"

namespace varnel::platform {

namespace {

struct Entry {
  std::recursive_mutex mu;  // held during a call; recursive so a listener can unsubscribe itself
  bool live = true;
  EventBus::Listener fn;
};

struct Pending {
  std::string name;
  ojson payload;
};

}  // namespace

struct EventBus::Shared {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Entry>>> slots;
  std::uint64_t next = 1;
  std::mutex queue_mu;
  std::deque<Pending> queue;  // emitted, not yet delivered
  bool draining = false;      // a thread is delivering the queue
};

namespace {

thread_local int tl_deferrals = 0;
thread_local std::vector<std::weak_ptr<EventBus::Shared>> tl_deferred;

void deliver(EventBus::Shared& sh, const std::string& name, const ojson& payload) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(sh.mu);
    for (auto& [id, e] : sh.slots) entries.push_back(e);
  }
  for (auto& e : entries) {
    std::lock_guard lk(e->mu);
    if (!e->live) continue;
    try {
      e->fn(name, payload);
    } catch (const std::exception& ex) {
      log::error("[VR-Events] listener failed on {}: {}", name, ex.what());
    } catch (...) {
      log::error("[VR-Events] listener failed on {}", name);
    }
  }
}

// Delivers until the queue is empty; the caller has set `draining`.
void drain(EventBus::Shared& sh) {
  for (;;) {
    Pending p;
    {
      std::lock_guard lk(sh.queue_mu);
      if (sh.queue.empty()) {
        sh.draining = false;
        return;
      }
      p = std::move(sh.queue.front());
      sh.queue.pop_front();
    }
    deliver(sh, p.name, p.payload);
  }
}

// True when this thread should deliver now (and it has claimed the queue).
bool claim(EventBus::Shared& sh) {
  std::lock_guard lk(sh.queue_mu);
  if (sh.draining || sh.queue.empty()) return false;
  sh.draining = true;
  return true;
}

}  // namespace

EventDeferral::EventDeferral() { ++tl_deferrals; }

EventDeferral::~EventDeferral() { release(); }

EventDeferral& EventDeferral::operator=(EventDeferral&& o) noexcept {
  if (this != &o) {
    release();
    active_ = std::exchange(o.active_, false);
  }
  return *this;
}

void EventDeferral::release() {
  if (!active_) return;
  active_ = false;
  if (--tl_deferrals > 0 || tl_deferred.empty()) return;
  auto buses = std::exchange(tl_deferred, {});
  for (auto& weak : buses)
    if (auto sh = weak.lock(); sh && claim(*sh)) drain(*sh);
}

EventBus::EventBus() : shared_(std::make_shared<Shared>()) {}
EventBus::~EventBus() = default;

std::shared_ptr<void> EventBus::subscribe(Listener l) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(l);
  std::uint64_t id;
  {
    std::lock_guard lk(shared_->mu);
    id = shared_->next++;
    shared_->slots.emplace_back(id, entry);
  }
  std::weak_ptr<Shared> weak = shared_;
  return std::shared_ptr<void>(nullptr, [weak, id, entry](void*) {
    {
      std::lock_guard lk(entry->mu);
      entry->live = false;
    }
    if (auto sh = weak.lock()) {
      std::lock_guard lk(sh->mu);
      std::erase_if(sh->slots, [id](const auto& s) { return s.first == id; });
    }
  });
}

void EventBus::emit(std::string_view name, const ojson& payload) {
  Shared& sh = *shared_;
  {
    std::lock_guard lk(sh.queue_mu);
    sh.queue.push_back({std::string(name), payload});
    if (sh.draining) return;  // the delivering thread (maybe this one, in a listener) takes it
    if (tl_deferrals > 0) {
      bool known = std::ranges::any_of(tl_deferred, [&](const auto& w) { return w.lock() == shared_; });
      if (!known) tl_deferred.push_back(shared_);
      return;
    }
    sh.draining = true;
  }
  drain(sh);
}

}  // namespace varnel::platform
