// The workspace's MEMORY.md and ARCHITECTURE.md as the agent maintains them at the end
// of a mission, the shared section merge, and the completion tag of the repository.
// A document that is not valid UTF-8 is left as it is.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"

namespace varnel::agent {

inline constexpr std::string_view kMemoryTemplate =
    "# Project Memory\n\n> Auto-maintained by Varnel. Edit freely — the agent reads this at the start of every "
    "task.\n> Conventions & Pitfalls are durable knowledge (merged, not truncated). Task History is a rolling "
    "log.\n\n## Conventions & Reusable Rules\n\n## Pitfalls & Failed Directions\n\n## Task History\n";

std::string merge_section(const std::string& text, std::string_view section, const std::vector<std::string>& items,
                          std::size_t cap);
std::string today_date();
void update_project_memory(const std::string& workspace, std::string_view goal, std::string_view summary,
                           const std::vector<std::string>& failed_directions, const std::vector<std::string>& rules);
void update_project_spec(const std::string& workspace, const std::optional<std::string>& note);
void tag_completed_task(const std::string& workspace, std::string_view task_id, const platform::CancelToken& cancel);

}  // namespace varnel::agent
