// Bounded polling for tests: a condition that never comes fails the test after a limit
// wide enough for the sanitizer build instead of hanging it.
#pragma once
#include <chrono>
#include <thread>

namespace varnel::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace varnel::testing
