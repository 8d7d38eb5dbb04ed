// Every event a bus sends, kept for a test to wait on and read.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/events.hpp"
#include "support/wait.hpp"

namespace varnel::terminal::testing {

struct Event {
  std::string name;
  ojson payload;
};

// Subscribes on construction and appends each event under the mutex. Readers work on a copy from
// all(), so predicates run without the lock and cannot hold up the bus.
class EventLog {
 public:
  explicit EventLog(platform::EventBus& bus)
      : sub_(bus.subscribe([this](const std::string& n, const ojson& p) {
          std::lock_guard lk(mu_);
          events_.push_back({n, p});
        })) {}
  std::vector<Event> all() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  template <class Pred>
  std::vector<Event> matching(Pred pred) const {
    std::vector<Event> out;
    for (auto& e : all())
      if (pred(e)) out.push_back(e);
    return out;
  }
  // The terminal output of one session, joined.
  std::string output(const std::string& session) const {
    std::string out;
    for (auto& e : all())
      if (e.name == "pty-output" && e.payload["session_id"] == session) out += e.payload["data"].get<std::string>();
    return out;
  }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    // Each poll scans the whole log again, so an event that arrived before the call counts too.
    return varnel::testing::eventually([&] { return !matching(pred).empty(); }, limit);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  // Declared last, so the subscription starts after the mutex and list its handler uses exist, and
  // this handle is released before they are destroyed.
  std::shared_ptr<void> sub_;
};

}  // namespace varnel::terminal::testing
