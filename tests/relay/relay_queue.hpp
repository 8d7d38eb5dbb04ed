// The service's queue in a test: opened for sending and emptied before use, so a test
// reads only what it caused.
#pragma once
#include <chrono>
#include <memory>
#include <optional>

#include "relay/service.hpp"

namespace varnel::relay::testing {

inline RelayQueue& test_queue(RelayService& s) {
  s.open_queue();
  while (s.queue().pop_for(std::chrono::milliseconds(0))) {
  }
  return s.queue();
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
