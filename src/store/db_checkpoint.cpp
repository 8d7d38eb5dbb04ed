// The checkpoint at the end of the process: the log moved into the main file.
#include "store/db_state_parts.hpp"

#include <chrono>
#include <thread>

#include "store/record_row.hpp"

namespace varnel::store {

Status DbState::checkpoint(std::chrono::milliseconds wait) const {
  VR_TRY(g, lock());
  // Pages of a log whose sync failed are not to be trusted into the main file.
  if (auto failed = s_->sync_failure()) return fail(std::move(*failed));
  auto& c = g.conn();
  struct BusyWait {
    Connection& c;
    ~BusyWait() { c.set_busy_timeout(kBusyTimeout); }
  } busy_wait{c};
  // SQLite waits for readers and the writer within the busy timeout, but another
  // connection's checkpoint answers busy at once: that one is waited for here.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    c.set_busy_timeout(std::max(left, std::chrono::milliseconds(0)));
    // Columns: busy, pages in the log, pages moved. Busy: another connection kept the log.
    auto busy = c.query_one("PRAGMA wal_checkpoint(TRUNCATE)", {}, row_as<std::int64_t>);
    if (!busy && !c.last_failure_busy()) return fail(std::move(busy.error()));
    if (busy && *busy == 0) return {};
    if (std::chrono::steady_clock::now() >= until) return {};  // the log stays for the next start
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace varnel::store
