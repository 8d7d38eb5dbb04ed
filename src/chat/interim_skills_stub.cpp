// Stands in for the skills folder's selection until it lands on this branch.
#include "skills/skill_context.hpp"

namespace varnel::skills {

std::string build_skills_context(const std::optional<std::string>&, const std::string&,
                                 const std::optional<std::string>&, const store::DbState&) {
  return "";
}

}  // namespace varnel::skills
