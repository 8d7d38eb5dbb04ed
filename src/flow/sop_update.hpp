// The agent's in-place repair of an existing SOP file (update_sop_flow) and its journal
// entry. The stored version is the optimistic lock: a stale expected_version is refused,
// each update adds one. Pure file and store work on the calling thread.
#pragma once
#include <string>

#include "flow/library.hpp"
#include "store/db_state.hpp"

namespace varnel::flow {

// The trimmed path of the rewritten file, or the refusal.
Result<std::string> update_sop_flow_tool(const json& args, const KnownTools& tools);
void log_sop_patched(const store::DbState& db, const std::string& path, const std::string& task_id);

}  // namespace varnel::flow
