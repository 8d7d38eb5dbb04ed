// agent_install_skill: a repository URL to an installed skill, by the first road that
// applies: the named location's own SKILL.md, the repository's single skill folder, or
// the model writing the skill from the README and the file tree. One call at a time per
// caller's thread; the store's lock is held only around the row's two statements.
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "skills/github_source.hpp"

namespace varnel::llm {
struct LlmClient;
}
namespace varnel::store {
class DbState;
}

namespace varnel::skills {

Result<json> agent_install_skill(std::string_view url, const store::DbState& db, const llm::LlmClient& client,
                                 const GithubHosts& hosts = default_github_hosts(),
                                 const platform::CancelToken& token = platform::current_token());

extern const char* const kSkillExtractorSystemPrompt;

}  // namespace varnel::skills
