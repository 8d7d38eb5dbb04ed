// The relay's outbound queue: the one road from any part of the system to the phone. The
// link alone reads it; everything else puts frames or a reconnect request on it through
// its RelayService (relay/service.hpp), which never blocks.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "platform/runtime.hpp"

namespace varnel::relay {

// A frame to send as one text message, or (no frame) a request to drop the connection
// and start again from the settings.
struct RelayCommand {
  std::optional<json> frame;
  bool is_reconnect() const { return !frame.has_value(); }
  static RelayCommand reconnect() { return {}; }
};

// Many producers, one consumer. Frames beyond `capacity` are dropped (a phone that is cut
// off must not grow the process); reconnect requests are always kept.
class RelayQueue {
 public:
  explicit RelayQueue(std::size_t capacity = 1024) : capacity_(capacity) {}
  void push(RelayCommand c);
  // The next item, or nullopt once `d` has passed (or the queue is closed and empty).
  std::optional<RelayCommand> pop_for(std::chrono::milliseconds d);
  // The same, ending early (nullopt) when `token` is cancelled.
  std::optional<RelayCommand> pop_for(std::chrono::milliseconds d, const platform::CancelToken& token);
  // Called after each accepted push, outside the queue's lock: the link sets it while it
  // waits on its socket, so an item wakes that wait. Empty to clear.
  void set_waker(std::function<void()> waker);
  void close();
  bool closed() const;
  std::size_t size() const;
  std::size_t dropped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RelayCommand> items_;
  std::function<void()> waker_;
  std::size_t capacity_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace varnel::relay
