// EventBus: named events with JSON payloads pushed to the front end (the bridge's
// WebSocket) and to in-process listeners, in emission order. Thread-safe. Events go
// through a queue: one thread at a time delivers it (usually the emitter, at once), and
// no lock is held while a listener runs, so an emitter never waits for another
// emitter's listeners. A listener may emit (the event is delivered after the current
// one) and may drop its own subscription. Listeners must not block.
#pragma once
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

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace varnel::platform
