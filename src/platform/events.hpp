// EventBus: named events with JSON payloads pushed to the front end (the bridge's
// WebSocket) and to in-process listeners, in emission order. Thread-safe. Events go
// through a queue: one thread at a time delivers it (usually the emitter, at once), and
// no lock is held while a listener runs, so an emitter never waits for another
// emitter's listeners. A listener may emit (the event is delivered after the current
// one) and may drop its own subscription. Listeners must not block.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace varnel::platform {

// A payload record bound to its event name(s) in platform/event_catalogue.hpp.
template <class R>
concept EventRecord = requires(const R* p) {
  event_names(p);
};

template <EventRecord R>
constexpr std::string_view event_name() {
  return event_names(static_cast<const R*>(nullptr)).front();
}

// While one lives, the emits of the thread that made it are only queued; they are
// delivered when that thread's last one goes (or by a thread already delivering). Held by
// the database guard, so a listener that takes the database never runs under it: a
// deadlock that only the guard's own thread could meet, so it is that thread's emits
// that wait, for as long as the guard lives.
class EventDeferral {
 public:
  EventDeferral();
  ~EventDeferral();
  EventDeferral(EventDeferral&& o) noexcept : thread_(o.thread_), active_(o.active_) { o.active_ = false; }
  EventDeferral& operator=(EventDeferral&& o) noexcept;
  EventDeferral(const EventDeferral&) = delete;
  EventDeferral& operator=(const EventDeferral&) = delete;

 private:
  void release();
  std::thread::id thread_;
  bool active_ = true;
};

// Sends another thread makes for a run once work the run did is durable (a round's
// commit whose sync runs beside the next request). Until then, what the run's order
// puts behind it waits here and goes out from that thread after the work's own
// announcements, so listeners see every event in the order it was made.
class EventsAside {
 public:
  EventsAside();
  ~EventsAside();
  // Called by the other thread once its own events are out: sends the ones held behind.
  void sent();
  void wait() const;
  // Keeps `send` for sent(); false once sent: the caller then sends itself.
  bool hold(std::function<void()> send);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool sent_ = false;
  std::vector<std::function<void()>> held_;
};

// The order one run's events keep: what goes out through it waits behind the last
// EventsAside put in it that has not been sent yet. The run holds it and hands it to its
// rounds' commits and to the bus it emits through (EventBus's ordered view).
class EventOrder {
 public:
  // From now on, what goes out through this order waits behind `a` (which comes after
  // any put in before it).
  void after(std::shared_ptr<EventsAside> a);
  // Runs `send` now, or behind what is still aside; for a follow-up of the run's work.
  void run(const std::function<void()>& send);
  // Until what went out through this order is out; for the end of a run.
  void wait();

 private:
  std::mutex mu_;
  std::shared_ptr<EventsAside> aside_;  // under mu_
};

class EventBus {
 public:
  using Listener = std::function<void(const std::string& name, const ojson& payload)>;

  EventBus();
  // A view of `bus` (the same listeners and queue) whose emits keep `order`.
  EventBus(const EventBus& bus, std::shared_ptr<EventOrder> order);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Keeps the listener while the returned handle lives. Once the handle is dropped the
  // listener is not called again (dropping waits for a call in flight on another
  // thread); the handle may outlive the bus.
  [[nodiscard]] std::shared_ptr<void> subscribe(Listener l);
  void emit(std::string_view name, const ojson& payload);
  // The bus without the order a view keeps. For the follow-ups of durable work: the
  // order itself runs them in their place.
  std::shared_ptr<EventBus> direct() const;
  // Sends the record under each name bound to it, in the catalogue's order.
  template <EventRecord R>
  void emit(const R& payload) {
    const ojson j = payload;
    for (std::string_view name : event_names(&payload)) emit(name, j);
  }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<EventOrder> order_;  // null: emits go out at once
};

}  // namespace varnel::platform
