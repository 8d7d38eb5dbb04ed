#include "flow/run_store.hpp"

#include <chrono>
#include <functional>

#include "store/sqlite.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

std::string unique_time_id(std::string_view prefix, const std::function<bool(const std::string&)>& taken) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::string base = std::string(prefix) + std::to_string(ms < 0 ? 0 : ms);
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = base + "_" + std::to_string(n);
  return id;
}

bool flow_run_exists(const store::DbState& db, const std::string& run_id) {
  auto g = db.lock(store::kFlowLockPoisoned);
  if (!g) return false;
  auto r = (*g)->query_opt("SELECT 1 FROM flow_runs WHERE id=?1", {run_id},
                           [](const store::Row& row) { return row.i64(0); });
  return r && r->has_value();
}

Result<bool> claim_waiting_run(const store::DbState& db, const std::string& run_id, const std::string& from) {
  auto now = store::flow_time_now();
  VR_TRY(g, db.lock(store::kFlowLockPoisoned));
  VR_TRY(n, g->execute("UPDATE flow_runs SET status='running', error=NULL, updated_at=?1 WHERE id=?2 AND status=?3",
                       {now, run_id, from}));
  return n == 1;
}

bool run_has_failed_step(const store::DbState& db, const std::string& run_id) {
  auto g = db.lock(store::kFlowLockPoisoned);
  if (!g) return true;
  auto r = (*g)->query_one("SELECT EXISTS(SELECT 1 FROM flow_run_steps WHERE run_id=?1 AND status='failed')", {run_id},
                           [](const store::Row& row) { return row.boolean(0); });
  return !r || *r;
}

void mark_latest_step_skipped(const store::DbState& db, const std::string& run_id, std::int64_t seq) {
  auto g = db.lock(store::kFlowLockPoisoned);
  if (!g) return;
  (void)(*g)->execute(
      "UPDATE flow_run_steps SET status=?1, output=COALESCE(?2, output)\n         WHERE id = (\n           SELECT id FROM "
      "flow_run_steps WHERE run_id=?3 AND seq=?4 ORDER BY id DESC LIMIT 1\n         )",
      {std::string("skipped"), std::string("SKIPPED"), run_id, seq});
}

void point_repair_session(const store::DbState& db, const std::string& flow_id, const std::string& run_id) {
  auto now = store::flow_time_now();
  auto g = db.lock(store::kFlowLockPoisoned);
  if (!g) return;
  (void)(*g)->execute("UPDATE flow_repair_sessions\n             SET last_run_id=?1, updated_at=?2 WHERE flow_id=?3",
                      {run_id, now, flow_id});
}

}  // namespace varnel::flow
