// EventBus: named events with JSON payloads pushed to the front end (the bridge's
// WebSocket) and to in-process listeners, in emission order. Thread-safe; listeners
// run on the emitting thread and must not block.
#pragma once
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

  // Keeps the listener while the returned handle lives.
  [[nodiscard]] std::shared_ptr<void> subscribe(Listener l);
  void emit(std::string_view name, const ojson& payload);

 private:
  struct Slot {
    std::uint64_t id;
    std::shared_ptr<Listener> fn;
  };
  std::mutex mu_;
  std::mutex emit_mu_;  // keeps emission order across threads
  std::vector<Slot> slots_;
  std::uint64_t next_ = 1;
};

}  // namespace varnel::platform
