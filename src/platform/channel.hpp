// Channels: a one-shot (a single value, sent once, awaited with a token and a limit)
// and a broadcast channel with fixed slots, where a lagging receiver skips the oldest
// messages and a late subscriber misses earlier ones.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime.hpp"

namespace varnel::platform {

template <class T>
class OneShot {
 public:
  OneShot() : s_(std::make_shared<S>()) {}
  // False when a value was already sent.
  bool send(T v) const {
    {
      std::lock_guard lk(s_->mu);
      if (s_->value) return false;
      s_->value = std::move(v);
    }
    s_->cv.notify_all();
    return true;
  }
  // The value, or nullopt on time-out or cancellation.
  std::optional<T> wait(std::chrono::milliseconds d, const CancelToken& token = current_token()) const {
    std::unique_lock lk(s_->mu);
    token.wait_for(lk, s_->cv, d, [&] { return s_->value.has_value(); });
    if (!s_->value) return std::nullopt;
    return s_->value;
  }
  std::optional<T> try_get() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }

 private:
  struct S {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<S> s_;
};

template <class T>
class Broadcast {
  struct S {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> ring;
    std::uint64_t head = 0;  // sequence number of ring.front()
    std::size_t capacity;
  };

 public:
  // A capacity of 0 would drop every message on arrival; one slot is the least.
  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<S>()) { s_->capacity = capacity ? capacity : 1; }

  class Receiver {
   public:
    // Next message; skips past messages that fell out of the ring. nullopt on
    // time-out or cancellation.
    std::optional<T> recv(std::chrono::milliseconds d, const CancelToken& token = current_token()) {
      std::unique_lock lk(s_->mu);
      token.wait_for(lk, s_->cv, d, [&] { return next_ < s_->head + s_->ring.size(); });
      if (next_ < s_->head) {
        lagged_ += s_->head - next_;
        next_ = s_->head;
      }
      if (next_ >= s_->head + s_->ring.size()) return std::nullopt;
      return s_->ring[next_++ - s_->head];
    }
    std::uint64_t lagged() const { return lagged_; }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<S> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
    std::shared_ptr<S> s_;
    std::uint64_t next_;
    std::uint64_t lagged_ = 0;
  };

  void send(T v) const {
    {
      std::lock_guard lk(s_->mu);
      s_->ring.push_back(std::move(v));
      if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->head;
      }
    }
    s_->cv.notify_all();
  }
  Receiver subscribe() const {
    std::lock_guard lk(s_->mu);
    return Receiver(s_, s_->head + s_->ring.size());
  }

 private:
  std::shared_ptr<S> s_;
};

}  // namespace varnel::platform
