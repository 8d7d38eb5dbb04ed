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
#include <vector>

#include "core/json.hpp"

namespace varnel::platform {

// A payload record bound to its event name(s) in platform/event_catalogue.hpp.
template <class R>
concept EventRecord = requires(const R* p) { event_names(p); };

template <EventRecord R>
constexpr std::string_view event_name() {
  return event_names(static_cast<const R*>(nullptr)).front();
}

// While one lives on a thread, that thread's emits are only queued; they are delivered
// when the last one on the thread goes (or by a thread already delivering). Held by the
// database guard, so a listener that takes the database never runs under it.
class EventDeferral {
 public:
  EventDeferral();
  ~EventDeferral();
  EventDeferral(EventDeferral&& o) noexcept : active_(o.active_) { o.active_ = false; }
  EventDeferral& operator=(EventDeferral&& o) noexcept;
  EventDeferral(const EventDeferral&) = delete;
  EventDeferral& operator=(const EventDeferral&) = delete;

 private:
  void release();
  bool active_ = true;
};

// Events another thread sends for this one once work this thread did is durable (a
// round's commit whose sync runs beside the next request). Until they have gone, this
// thread's own emits queue behind them and go out from that thread after them, so
// listeners see every event in the order it was made, and this thread need not wait.
class EventsAside {
 public:
  struct Held;
  EventsAside();
  ~EventsAside();
  // Called by the other thread once its own events are out: sends the ones held behind.
  void sent();
  void wait() const;
  // False once sent: the caller then delivers itself.
  bool hold(const std::shared_ptr<void>& bus, std::string_view name, const ojson& payload);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool sent_ = false;
  std::vector<Held> held_;
};

// From now on this thread's emits go behind `a` (which comes after any set before it).
void emit_after(std::shared_ptr<EventsAside> a);
// Waits until what this thread emitted behind such events is out; for the end of a run.
void wait_for_events_aside();

class EventBus {
 public:
  using Listener = std::function<void(const std::string& name, const ojson& payload)>;

  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Keeps the listener while the returned handle lives. Once the handle is dropped the
  // listener is not called again (dropping waits for a call in flight on another
  // thread); the handle may outlive the bus.
  [[nodiscard]] std::shared_ptr<void> subscribe(Listener l);
  void emit(std::string_view name, const ojson& payload);
  // Sends the record under each name bound to it, in the catalogue's order.
  template <EventRecord R>
  void emit(const R& payload) {
    const ojson j = payload;
    for (std::string_view name : event_names(&payload)) emit(name, j);
  }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace varnel::platform
