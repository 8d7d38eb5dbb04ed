#include "relay/outbound.hpp"

#include <atomic>

namespace varnel::relay {

void RelayQueue::push(RelayCommand c) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (!c.is_reconnect() && items_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    items_.push_back(std::move(c));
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

namespace {
// Written once, then only read: the pointer is published with release/acquire.
std::atomic<RelayQueue*> g_sender{nullptr};
std::shared_ptr<RelayQueue>& sender_owner() {
  static auto* owner = new std::shared_ptr<RelayQueue>();
  return *owner;
}
std::mutex g_set_mu;
}  // namespace

bool set_relay_sender(std::shared_ptr<RelayQueue> q) {
  std::lock_guard lk(g_set_mu);
  if (g_sender.load(std::memory_order_acquire)) return false;
  sender_owner() = std::move(q);
  g_sender.store(sender_owner().get(), std::memory_order_release);
  return true;
}

void relay_send(RelayCommand c) {
  if (auto* q = g_sender.load(std::memory_order_acquire)) q->push(std::move(c));
}

void relay_send(json frame) { relay_send(RelayCommand{std::move(frame)}); }

void relay_request_reconnect() { relay_send(RelayCommand::reconnect()); }

void send_bind_rejected(const std::string& reason) {
  relay_send(json{{"type", "bind_rejected"}, {"reason", reason}});
}

void send_file_content(const std::string& task_id, const std::string& path, const std::string& kind,
                       const std::string& content, const std::string& note) {
  relay_send(json{{"type", "file_content"},
                  {"task_id", task_id},
                  {"path", path},
                  {"kind", kind},
                  {"content", content},
                  {"note", note}});
}

}  // namespace varnel::relay
