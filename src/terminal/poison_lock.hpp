// A mutex that remembers a holder that failed: a section left by an exception leaves it
// poisoned, and every later lock() answers nullopt, so the callers report it as their
// own text instead of reading a half-changed map.
#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace varnel::terminal {

class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(PoisonMutex& m) : m_(&m), lk_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(o.m_), lk_(std::move(o.lk_)), exceptions_(o.exceptions_) {}
    ~Guard() {
      if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
    }
    void unlock() { lk_.unlock(); }

   private:
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  std::optional<Guard> lock() {
    Guard g(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }
  // What a holder that failed inside leaves behind.
  void poison() { poisoned_ = true; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_ = false;
};

}  // namespace varnel::terminal
