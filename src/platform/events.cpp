/*
 * Delivers named events to subscribed listeners through one queue per bus, which a bus shares with
 * its views. An emit appends to the queue and, unless a delivery is already running or its thread
 * holds a deferral, drains it on the spot. When a thread's last deferral ends, it drains the buses
 * that waited for it. A view with an order first passes its emits through EventOrder, which may
 * park them in an EventsAside until that one has sent its own part. Locks nest one way: a bus's
 * queue lock before the deferral registry's, and the order's lock before the aside's.
 */
#include "platform/events.hpp"

#include <algorithm>
#include <atomic>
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

void deliver(EventBus::Shared& sh, const std::string& name, const ojson& payload) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    // The entries are copied under the lock and called outside it, so a listener can subscribe or
    // unsubscribe without deadlock. One added during this delivery is not in the copy and misses
    // this event.
    std::lock_guard lk(sh.mu);
    for (auto& [id, e] : sh.slots) entries.push_back(e);
  }
  for (auto& e : entries) {
    std::lock_guard lk(e->mu);
    if (!e->live) continue;
    // An exception that got out would end drain() with `draining` still set, and later emits would
    // queue up with nobody to deliver them.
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
      // The empty check and the clearing share one lock hold: an emitter either queues before the
      // check and is served here, or finds `draining` false and delivers itself.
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

// The threads holding an EventDeferral, with how many each, and the buses whose events
// wait for one's end. `live` lets an emit with none anywhere skip the lock.
struct Deferrals {
  std::mutex mu;
  std::atomic<int> live{0};
  std::vector<std::pair<std::thread::id, int>> holders;                              // under mu
  std::vector<std::pair<std::thread::id, std::weak_ptr<EventBus::Shared>>> waiting;  // under mu
};

Deferrals& deferrals() {
  static Deferrals d;
  return d;
}

// With the bus's queue locked: whether the calling thread holds a deferral; if so the
// bus waits for its end.
bool deferred_here(EventBus::Shared& sh) {
  auto& d = deferrals();
  if (d.live.load() == 0) return false;
  const auto me = std::this_thread::get_id();
  std::lock_guard lk(d.mu);
  if (std::ranges::none_of(d.holders, [&](const auto& h) { return h.first == me; })) return false;
  const bool known =
      std::ranges::any_of(d.waiting, [&](const auto& w) { return w.first == me && w.second.lock().get() == &sh; });
  // One entry per thread and bus is enough, as the release drains the whole queue: ten emits under
  // a deferral add one entry.
  if (!known) d.waiting.emplace_back(me, sh.weak_from_this());
  return true;
}

}  // namespace

EventDeferral::EventDeferral() : thread_(std::this_thread::get_id()) {
  auto& d = deferrals();
  std::lock_guard lk(d.mu);
  auto at = std::ranges::find_if(d.holders, [&](const auto& h) { return h.first == thread_; });
  if (at != d.holders.end())
    ++at->second;
  else
    d.holders.emplace_back(thread_, 1);
  ++d.live;
}

EventDeferral::~EventDeferral() { release(); }

EventDeferral& EventDeferral::operator=(EventDeferral&& o) noexcept {
  if (this != &o) {
    release();
    thread_ = o.thread_;
    // The registry's count belongs to thread_, so a move hands over the duty to release and leaves
    // the count alone.
    active_ = std::exchange(o.active_, false);
  }
  return *this;
}

void EventDeferral::release() {
  if (!std::exchange(active_, false)) return;
  auto& d = deferrals();
  std::vector<std::weak_ptr<EventBus::Shared>> buses;
  {
    std::lock_guard lk(d.mu);
    --d.live;
    auto at = std::ranges::find_if(d.holders, [&](const auto& h) { return h.first == thread_; });
    // With two deferrals on a thread, the first release takes the count from 2 to 1 and returns
    // here; the events stay queued until the second.
    if (at == d.holders.end() || --at->second > 0) return;
    d.holders.erase(at);
    for (auto it = d.waiting.begin(); it != d.waiting.end();) {
      if (it->first != thread_) {
        ++it;
        continue;
      }
      buses.push_back(std::move(it->second));
      it = d.waiting.erase(it);
    }
  }
  // This runs after the registry's lock is dropped, because a listener may emit and so take that
  // lock again in deferred_here(). claim() fails when another thread has already taken the queue.
  for (auto& weak : buses)
    if (auto sh = weak.lock(); sh && claim(*sh)) drain(*sh);
}

EventsAside::EventsAside() = default;
EventsAside::~EventsAside() = default;

bool EventsAside::hold(std::function<void()> send) {
  std::lock_guard lk(mu_);
  if (sent_) return false;
  held_.push_back(std::move(send));
  return true;
}

void EventsAside::sent() {
  std::unique_lock lk(mu_);
  // What the run sends meanwhile still queues here, in order.
  while (!held_.empty()) {
    // Taking the batch out lets the sends run unlocked, while hold() goes on appending to the
    // emptied list for the next round.
    auto batch = std::exchange(held_, {});
    lk.unlock();
    for (auto& send : batch) {
      try {
        send();
      } catch (const std::exception& e) {
        log::error("[VR-Events] a held send failed: {}", e.what());
      }
    }
    lk.lock();
  }
  // Set under the same lock hold that found held_ empty, so no send can slip in and be left
  // behind.
  sent_ = true;
  lk.unlock();
  cv_.notify_all();
}

void EventsAside::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sent_; });
}

void EventOrder::after(std::shared_ptr<EventsAside> a) {
  std::lock_guard lk(mu_);
  aside_ = std::move(a);
}

void EventOrder::run(const std::function<void()>& send) {
  {
    std::lock_guard lk(mu_);
    if (aside_) {
      // The send is copied into the aside if it still holds; a false answer means it has been
      // sent, so it is dropped and later runs skip it.
      if (aside_->hold(send)) return;
      aside_.reset();
    }
  }
  send();
}

void EventOrder::wait() {
  std::shared_ptr<EventsAside> a;
  {
    std::lock_guard lk(mu_);
    a = aside_;
  }
  if (a) a->wait();
}

EventBus::EventBus() : shared_(std::make_shared<Shared>()) {}
EventBus::EventBus(const EventBus& bus, std::shared_ptr<EventOrder> order)
    : shared_(bus.shared_), order_(std::move(order)) {}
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
  // The handle's pointer is null and only its deleter matters, so the handle tests false even
  // while it keeps the subscription.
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
  if (!order_) return send(*shared_, name, payload);
  // The name and payload are copied because the send may run later on another thread, after the
  // caller's own are gone.
  order_->run([sh = shared_, name = std::string(name), payload] { send(*sh, name, payload); });
}

std::shared_ptr<EventBus> EventBus::direct() const { return std::make_shared<EventBus>(*this, nullptr); }

namespace {

void send(EventBus::Shared& sh, std::string_view name, const ojson& payload) {
  {
    std::lock_guard lk(sh.queue_mu);
    sh.queue.push_back({std::string(name), payload});
    if (sh.draining) return;  // the delivering thread (maybe this one, in a listener) takes it
    if (deferred_here(sh)) return;
    sh.draining = true;
  }
  drain(sh);
}

}  // namespace

}  // namespace varnel::platform
