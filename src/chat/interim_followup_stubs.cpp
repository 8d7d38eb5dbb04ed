// Stand-ins for the skills and learning folders' functions until their own land.
#include "learning/enrichment.hpp"
#include "learning/retrospective.hpp"
#include "skills/skill_context.hpp"
#include "llm/client.hpp"

namespace varnel::skills {
std::string build_skills_context(const store::DbState&, std::optional<std::int64_t>, const std::string&,
                                 const std::optional<std::string>&) {
  return {};
}
}  // namespace varnel::skills

namespace varnel::learning {
Status synthesize_retrospective(const store::DbState&, platform::EventBus*, const std::string&, const std::string&,
                                const std::string&, std::uint32_t, const std::string&, bool) {
  return {};
}
Status enrich_retrospective_narrative_bg(const llm::LlmClient&, const std::string&) { return {}; }
}  // namespace varnel::learning
