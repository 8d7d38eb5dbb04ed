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

struct EventBus::Shared : std::enable_shared_from_this<EventBus::Shared> {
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
thread_local std::shared_ptr<EventsAside> tl_aside;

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

void send(EventBus::Shared& sh, std::string_view name, const ojson& payload);

// True when this thread should deliver now (and it has claimed the queue).
bool claim(EventBus::Shared& sh) {
  std::lock_guard lk(sh.queue_mu);
  if (sh.draining || sh.queue.empty()) return false;
  sh.draining = true;
  return true;
}

}  // namespace

struct EventsAside::Held {
  std::weak_ptr<EventBus::Shared> bus;
  std::string name;
  ojson payload;
};

EventsAside::EventsAside() = default;
EventsAside::~EventsAside() = default;

bool EventsAside::hold(const std::shared_ptr<void>& bus, std::string_view name, const ojson& payload) {
  std::lock_guard lk(mu_);
  if (sent_) return false;
  held_.push_back({std::static_pointer_cast<EventBus::Shared>(bus), std::string(name), payload});
  return true;
}

void EventsAside::sent() {
  std::unique_lock lk(mu_);
  // What the listeners emit meanwhile on the holding thread still queues here, in order.
  while (!held_.empty()) {
    auto batch = std::exchange(held_, {});
    lk.unlock();
    for (auto& h : batch)
      if (auto sh = h.bus.lock()) send(*sh, h.name, h.payload);
    lk.lock();
  }
  sent_ = true;
  lk.unlock();
  cv_.notify_all();
}

void EventsAside::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sent_; });
}

void emit_after(std::shared_ptr<EventsAside> a) { tl_aside = std::move(a); }

void wait_for_events_aside() {
  if (auto a = std::exchange(tl_aside, nullptr)) a->wait();
}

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
  if (tl_aside) {
    if (tl_aside->hold(shared_, name, payload)) return;
    tl_aside.reset();
  }
  send(*shared_, name, payload);
}

namespace {

void send(EventBus::Shared& sh, std::string_view name, const ojson& payload) {
  {
    std::lock_guard lk(sh.queue_mu);
    sh.queue.push_back({std::string(name), payload});
    if (sh.draining) return;  // the delivering thread (maybe this one, in a listener) takes it
    if (tl_deferrals > 0) {
      bool known = std::ranges::any_of(tl_deferred, [&](const auto& w) { return w.lock().get() == &sh; });
      if (!known) tl_deferred.push_back(sh.weak_from_this());
      return;
    }
    sh.draining = true;
  }
  drain(sh);
}

}  // namespace

}  // namespace varnel::platform
