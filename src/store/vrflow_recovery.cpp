/*
 * Settles the flow runs and steps still marked running, in three updates that take effect
 * together. It opens and ends its own transaction unless the caller already has one open, in which
 * case commit or rollback is left to the caller.
 */
#include "store/vrflow_recovery.hpp"

#include "store/sqlite.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::store {

namespace {

constexpr std::string_view kNewestRow =
    "(SELECT id FROM flow_run_steps WHERE run_id = flow_runs.id ORDER BY id DESC LIMIT 1)";

Result<RecoveredFlowRuns> recover(Connection& conn) {
  const std::string at = flow_time_now();
  RecoveredFlowRuns n;
  // This must come first: it finds its runs by their newest step still being running, which the
  // next statement changes. The last update then catches only the runs left over. A run whose
  // newest step is completed, say, ends as failed.
  const std::string waiting =
      "UPDATE flow_runs SET status = 'waiting_error', current_step = (SELECT seq FROM flow_run_steps WHERE id = " +
      std::string(kNewestRow) +
      "), error = ?1, updated_at = ?2 WHERE status = 'running' AND (SELECT status FROM "
      "flow_run_steps WHERE id = " +
      std::string(kNewestRow) + ") = 'running'";
  VR_TRY(w, conn.execute(waiting, {std::string(kFlowStepInterrupted), at}));
  VR_CHECK(conn.execute("UPDATE flow_run_steps SET status = 'failed', error = ?1 WHERE status = 'running'",
                        {std::string(kFlowStepInterrupted)}));
  VR_TRY(f, conn.execute("UPDATE flow_runs SET status = 'failed', error = ?1, updated_at = ?2 WHERE status = 'running'",
                         {std::string(kFlowRunInterrupted), at}));
  n.waiting = w;
  n.failed = f;
  return n;
}

}  // namespace

Result<RecoveredFlowRuns> recover_interrupted_flow_runs(Connection& conn) {
  const bool own = !conn.transaction_open();
  if (own) VR_CHECK(conn.execute_batch("BEGIN IMMEDIATE"));
  auto n = recover(conn);
  if (!own) return n;
  if (!n) {
    // SQLite can end a transaction itself on some errors, so ROLLBACK is sent only while one is
    // open.
    if (conn.transaction_open()) (void)conn.execute_batch("ROLLBACK");
    return n;
  }
  auto committed = conn.execute_batch("COMMIT");
  if (!committed) {
    if (conn.transaction_open()) (void)conn.execute_batch("ROLLBACK");
    return fail(committed.error());
  }
  return n;
}

}  // namespace varnel::store
