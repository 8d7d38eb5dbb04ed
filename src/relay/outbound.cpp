/*
 * Passes commands from many threads to one reader in order, under a single mutex. A push or close
 * wakes a reader waiting on the condition variable, and also calls the waker for a reader waiting
 * elsewhere.
 */
#include "relay/outbound.hpp"

namespace varnel::relay {

void RelayQueue::push(RelayCommand c) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // With a capacity of 1024, the 1025th waiting frame is dropped and counted, while a reconnect
    // request is still appended.
    if (!c.is_reconnect() && items_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    items_.push_back(std::move(c));
    // Copied under the lock and called after it, so the waker may use the queue without deadlock.
    wake = waker_;
  }
  cv_.notify_one();
  if (wake) wake();
}

void RelayQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lk(mu_);
  waker_ = std::move(waker);
}

std::optional<RelayCommand> RelayQueue::pop_for(std::chrono::milliseconds d, const platform::CancelToken& token) {
  std::unique_lock lk(mu_);
  token.wait_for(lk, cv_, d, [&] { return !items_.empty() || closed_; });
  // Emptiness is tested, not closed_, so items queued before close() are still handed out.
  if (items_.empty()) return std::nullopt;
  auto c = std::move(items_.front());
  items_.pop_front();
  return c;
}

std::optional<RelayCommand> RelayQueue::pop_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  auto c = std::move(items_.front());
  items_.pop_front();
  return c;
}

void RelayQueue::close() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    wake = waker_;
  }
  cv_.notify_all();
  if (wake) wake();
}

bool RelayQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t RelayQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

std::size_t RelayQueue::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

}  // namespace varnel::relay
