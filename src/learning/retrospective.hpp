// A task's retrospective: built from its operation log (completed task nodes, brain
// files, the "path_review" journal entry), stored, and announced with
// `retrospective-tree-updated` and `learning-reference`. Any thread; the store's lock is
// taken per statement.
#pragma once
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "store/db_state.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::learning {

// With `refresh_journal` off an existing "path_review" entry is left as it is.
Status synthesize_retrospective(const store::DbState& db, platform::EventBus* bus, const std::string& task_id,
                                const std::string& workspace, const std::string& goal, std::uint32_t iteration,
                                const std::string& summary, bool refresh_journal);

}  // namespace varnel::learning
