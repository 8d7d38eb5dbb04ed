// Unique run ids, and the runner's statements of the store under the flow's names.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "store/db_state.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::flow {

// "<prefix><epoch ms>", with "_2", "_3"… when `taken` already answers true for it.
std::string unique_time_id(std::string_view prefix, const std::function<bool(const std::string&)>& taken);

using store::claim_waiting_run;
using store::flow_run_exists;
using store::mark_latest_step_skipped;
using store::point_repair_session;
using store::run_has_failed_step;

}  // namespace varnel::flow
