// Readers for skills brought in from GitHub: the pasted URL, a downloaded SKILL.md and
// the trigger keywords of a description. Pure and stateless; any thread. The hosts are
// settings, so tests can stand a local server in for GitHub.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varnel::skills {

struct GithubHosts {
  std::string web = "github.com";  // what pasted URLs name
  std::string web_www = "www.github.com";
  std::string raw = "raw.githubusercontent.com";    // raw file URLs name this host
  std::string api_base = "https://api.github.com";  // requests go to these bases
  std::string raw_base = "https://raw.githubusercontent.com";
};
const GithubHosts& default_github_hosts();

struct GithubSkillLocation {
  std::string owner, repo, branch, path;  // branch empty: the default branch; path empty: the root
  bool operator==(const GithubSkillLocation&) const = default;
};

struct ImportedSkillMd {
  std::string name, description, body, paths;
};

// Fails with the text the user is shown.
Result<GithubSkillLocation> parse_github_skill_url(std::string_view url,
                                                   const GithubHosts& hosts = default_github_hosts());
ImportedSkillMd parse_imported_skill_md(std::string_view text);
// At most 15 distinct lower-case words longer than 3 bytes, stop words dropped; in no
// particular order.
std::vector<std::string> extract_trigger_keywords(std::string_view text);

// One request-path segment percent-encoded (unreserved bytes kept).
std::string encode_segment(std::string_view s);
// Each "/"-separated segment encoded; empty segments dropped.
std::string encode_path(std::string_view path);

}  // namespace varnel::skills
