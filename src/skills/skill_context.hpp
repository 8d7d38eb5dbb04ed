// The skills that fit a request, rendered as one text for a prompt: the agent's bound
// skills when an agent id is given, the stored skills, and the SKILL.md skills of the
// home, workspace and built-in folders. Reads the store under its lock; any thread.
#pragma once
#include <optional>
#include <string>

#include "store/db_state.hpp"

namespace varnel::skills {

// The empty text when none applies; never fails.
std::string build_skills_context(const std::optional<std::string>& agent_id, const std::string& query,
                                 const std::optional<std::string>& workspace, const store::DbState& db);

}  // namespace varnel::skills
