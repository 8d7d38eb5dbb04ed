// Turning what a mission did into its retrospective: the synthesis at a mission's end
// (or a follow-up's, or on demand), which stores the nodes, marks the plan steps they
// show, writes the brain files and the journal entry and tells the front end. Runs on
// the caller's thread; takes the DbState lock for short steps and never reports a failure.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace varnel::platform {
class EventBus;
}
namespace varnel::store {
class DbState;
}
namespace varnel::protocol {
class ToolTable;
}

namespace varnel::learning {

// The number of nodes built. `bus` may be null (no events).
std::size_t synthesize_retrospective(const store::DbState& db, platform::EventBus* bus, const std::string& task_id,
                                     const std::string& workspace, const std::string& goal, std::uint32_t turns,
                                     const std::string& summary, bool refresh_journal,
                                     std::shared_ptr<const protocol::ToolTable> tools);

// Turns and summary for a rebuild outside a mission's end.
std::pair<std::uint32_t, std::string> regeneration_summary(const store::DbState& db, const std::string& workspace,
                                                           const std::string& task_id, const std::string& status,
                                                           std::size_t operations);

// The rebuild a user asks for, reading traits from `tools`; fails only before synthesis starts.
Result<std::size_t> regenerate_retrospective_tree_body(const store::DbState& db, platform::EventBus* bus,
                                                       const std::string& task_id,
                                                       std::shared_ptr<const protocol::ToolTable> tools);

}  // namespace varnel::learning
