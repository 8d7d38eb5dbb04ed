// The runner's own statements on flow_runs, flow_run_steps and flow_repair_sessions,
// beside the shared ones of the store: unique run ids, the one-winner claim of a waiting
// run, the failed-row check and the skip mark. Each locks DbState for itself alone.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "store/db_state.hpp"

namespace varnel::flow {

// "<prefix><epoch ms>", with "_2", "_3"… when `taken` already answers true for it.
std::string unique_time_id(std::string_view prefix, const std::function<bool(const std::string&)>& taken);
bool flow_run_exists(const store::DbState& db, const std::string& run_id);
// Sets the run from `from` to "running" only while it still reads `from`, clearing
// its error; false when another caller changed it first.
Result<bool> claim_waiting_run(const store::DbState& db, const std::string& run_id, const std::string& from);
// True also when the rows cannot be read.
bool run_has_failed_step(const store::DbState& db, const std::string& run_id);
void mark_latest_step_skipped(const store::DbState& db, const std::string& run_id, std::int64_t seq);
void point_repair_session(const store::DbState& db, const std::string& flow_id, const std::string& run_id);

}  // namespace varnel::flow
