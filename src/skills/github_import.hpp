// Skills taken from GitHub repositories: the listing of a repository's skill folders and
// the installation of one folder's SKILL.md and scripts into the per-user imported
// skills folder, the skills table and the custom skills. Each call stands alone, builds
// its own HTTP client and sends its requests one after another on the calling thread,
// watching the token; the store's lock is held only around the row's two statements.
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "skills/github_source.hpp"

namespace varnel::store {
class DbState;
}

namespace varnel::skills {

// Requests to the configured GitHub hosts, with the user agent on each and the API's
// media type on API routes. One per command, on its thread.
struct GithubRequests {
  const GithubHosts& hosts;
  const platform::CancelToken& token;
  platform::HttpClient client;

  platform::HttpResult<platform::HttpResponse> get(const std::string& url, bool api);
  std::string repo_api(const GithubSkillLocation& l) const;
  std::string raw_file(const GithubSkillLocation& l, std::string_view branch, std::string_view file) const;
  // The location's branch, else the repository's default branch, else "main".
  std::string branch_of(const GithubSkillLocation& l);
};

// One entry per folder holding a SKILL.md (or SKILL.yaml), sorted by name.
Result<json> list_github_repo_skills(std::string_view url, const GithubHosts& hosts = default_github_hosts(),
                                     const platform::CancelToken& token = platform::current_token());

// The summary of the installed skill (description, has_scripts, name, path,
// script_count, triggers).
Result<json> install_skill_from_repo_path(std::string_view url, const store::DbState& db,
                                          const GithubHosts& hosts = default_github_hosts(),
                                          const platform::CancelToken& token = platform::current_token());

// `url` without surrounding white space and trailing "/".
std::string trimmed_skill_url(std::string_view url);

}  // namespace varnel::skills
