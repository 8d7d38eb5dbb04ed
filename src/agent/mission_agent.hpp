// The mission's agent as a turn starts it: its profile, read from the team roster with
// the goal's skills block, and the limits under which a skills block is built.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "skills/skill_context.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

struct AgentProfile {
  std::string name = "Tovak";
  std::string role_description = "Generalist";
  std::optional<std::int64_t> preferred_key_id;
  std::vector<std::string> tools_allow;
  std::vector<std::string> tools_deny;
  std::int64_t max_turns = 100;
  std::optional<std::string> soul;
};
// The roster's soul carries the skills block of the goal (no workspace), built under `cancel`.
std::optional<AgentProfile> load_mission_agents(const turn::TurnServices& services, std::string_view goal,
                                                const platform::CancelToken& cancel);
// A skills block's snippet limits under `cancel`, with the project's skill paths and read files.
skills::SnippetOptions skill_options(const platform::CancelToken& cancel);

}  // namespace varnel::agent
