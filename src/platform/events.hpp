// EventBus: named events with JSON payloads pushed to the front end (the bridge's
// WebSocket) and to in-process listeners, in emission order. Thread-safe; listeners
// run on the emitting thread and must not block. A listener may emit (the event is
// delivered after the current one) and may drop its own subscription.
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
