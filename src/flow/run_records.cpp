/*
 * Commits a runner's queued writes together, then sends the progress events whose preceding writes
 * went in. The count `in` ties the two queues; both are emptied whatever the outcome, so a failed
 * commit is not retried from here.
 */
#include "flow/run_records.hpp"

#include "flow/runs.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

void RunRecords::progress(const std::string& status, const std::optional<std::string>& step_id,
                          const std::string& message) {
  events_.push_back({writes_.size(), status, step_id, message});
}

Status RunRecords::commit() {
  std::size_t in = 0;
  Status first;
  Status done = {};
  if (!writes_.empty()) {
    done = db_.write(
        [&](store::Connection& c) -> Status {
          // It may run a second time alone when a shared commit fails as a whole.
          in = 0;
          first = {};
          const bool own = !c.transaction_open();
          if (own) VR_CHECK(c.execute_batch("BEGIN IMMEDIATE"));
          for (auto& w : writes_) {
            auto r = w.run(c);
            // A failed `must` write stops the queue but not the commit, provided the transaction
            // is still open: if the second of three fails, `in` is 1, the first is kept and events
            // queued after the second are dropped.
            if (!r && w.must) {
              first = std::move(r);
              break;
            }
            ++in;
          }
          if (!own) return {};
          if (!c.transaction_open()) {  // a failure took the whole transaction with it
            in = 0;
            return first ? Status(fail(c.last_error())) : first;
          }
          auto committed = c.execute_batch("COMMIT");
          if (!committed) {
            if (c.transaction_open()) (void)c.execute_batch("ROLLBACK");
            in = 0;
            return committed;
          }
          return {};
        },
        store::kFlowLockPoisoned);
    // No write is durable, so just the events with `after` 0 go out.
    if (!done) in = 0;
  }
  for (const auto& e : events_)
    if (e.after <= in) emit_flow_progress(bus_, run_id_, e.status, e.step_id, e.message);
  writes_.clear();
  events_.clear();
  if (!done) return done;
  return first;
}

}  // namespace varnel::flow
