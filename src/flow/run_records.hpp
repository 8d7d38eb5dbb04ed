// What a runner task has decided since its last commit: the run's row, step rows and
// journal entries waiting to share one commit, and the flow-progress events that go
// out once the rows before them are durable. Owned by one runner task, used on its
// thread only; it takes the database only inside commit().
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "store/db_state.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::flow {

class RunRecords {
 public:
  using Write = std::function<Status(store::Connection&)>;
  RunRecords(const store::DbState& db, platform::EventBus* bus, std::string run_id)
      : db_(db), bus_(bus), run_id_(std::move(run_id)) {}

  // A write whose failure ends the runner; none queued after it runs.
  void write(Write w) { writes_.push_back({std::move(w), true}); }
  // A journal entry: its failure is ignored.
  void note(Write w) { writes_.push_back({std::move(w), false}); }
  void progress(const std::string& status, const std::optional<std::string>& step_id, const std::string& message);
  // Runs the queued writes in order in one transaction, then sends the events whose
  // writes are in. The first failing write's error (or the commit's), after sending the
  // events queued before it.
  Status commit();
  bool empty() const { return writes_.empty() && events_.empty(); }

 private:
  struct Queued {
    Write run;
    bool must;
  };
  struct Event {
    std::size_t after;  // writes queued before it
    std::string status;
    std::optional<std::string> step_id;
    std::string message;
  };
  const store::DbState& db_;
  platform::EventBus* bus_;
  std::string run_id_;
  std::vector<Queued> writes_;
  std::vector<Event> events_;
};

}  // namespace varnel::flow
