// The skill reference a turn's prompt carries: the skills that apply to a query, bound
// to an agent, stored in the database, found in the home and workspace skill folders or
// built in, rendered one after another. Reads afresh on every call; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "store/db_state.hpp"

namespace varnel::skills {

// The empty text when none applies; reports no error.
std::string build_skills_context(const store::DbState& db, std::optional<std::int64_t> agent_id,
                                 const std::string& query, const std::optional<std::string>& workspace);

}  // namespace varnel::skills
