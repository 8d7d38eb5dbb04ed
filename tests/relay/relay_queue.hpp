// The process's relay queue in a test: set once as the sending side (each test runs in
// its own process) and emptied before use, so a test reads only what it caused.
#pragma once
#include <chrono>
#include <memory>
#include <optional>

#include "relay/outbound.hpp"

namespace varnel::relay::testing {

inline RelayQueue& test_queue() {
  static auto q = [] {
    auto p = std::make_shared<RelayQueue>();
    set_relay_sender(p);
    return p;
  }();
  while (q->pop_for(std::chrono::milliseconds(0))) {
  }
  return *q;
}

// The next frame put on the queue within `d` (reconnect requests are skipped).
inline std::optional<json> next_frame(RelayQueue& q, std::chrono::milliseconds d = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto c = q.pop_for(left);
    if (!c) return std::nullopt;
    if (c->frame) return c->frame;
  }
  return std::nullopt;
}

}  // namespace varnel::relay::testing
