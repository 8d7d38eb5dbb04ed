// The Explore worker: a short read-only sub-agent that surveys the workspace before a
// mission on a sizeable code task and hands back a structured summary. Its own
// conversation and tool list live only while it runs; it runs on the mission's thread,
// one model call or one tool call at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace varnel::turn {
struct TurnServices;
}
namespace varnel::turn {
class ToolBackend;
}

namespace varnel::agent {

// The summary, or the failure (a Cancelled one when the mission was cancelled).
Outcome<std::string> run_explore_worker(const turn::TurnServices& services, turn::ToolBackend& backend,
                                        std::optional<std::int64_t> preferred_key, const std::string& task_id,
                                        const std::string& goal, const std::string& workspace,
                                        const platform::CancelToken& cancel);
// Best effort: "explore_summary.md" in the workspace's brain folder.
void write_explore_summary(const std::string& workspace, const std::string& task_id, const std::string& summary);

// The worker as a step of the mission's start-up: runs it when the goal warrants it and
// appends its summary to `project_context`. Fails only with a cancel.
Outcome<void> explore_before_planning(const turn::TurnServices& services, turn::ToolBackend& tools,
                                      std::optional<std::int64_t> preferred_key, const std::string& task_id,
                                      const std::string& goal, const std::string& workspace,
                                      std::string& project_context, const platform::CancelToken& cancel);

}  // namespace varnel::agent
