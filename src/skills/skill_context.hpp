// The skills block of agent and chat system prompts: skills bound to the agent, else the
// skills rows that fit the goal or the recently read files, the workspace's and per-user
// SKILL.md skills and the built-in skills. Rebuilt on every call, nothing kept; the
// store's lock is held only for the two queries. Any thread; the snippets' commands run
// on the calling thread, one after another, each bounded by the time limit and the token.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "skills/skill_discovery.hpp"

namespace varnel::store {
class DbState;
}

namespace varnel::skills {

inline constexpr std::string_view kBlockSeparator = "\n\n---\n\n";

struct Timeouts {
  std::chrono::milliseconds snippet{10000};  // one !`command` of a skill row
};

// What the block reads from folders above this one; its callers pass both in
// (`tools::skill_context_sources`). Empty: no configured paths, no recent files.
struct ContextSources {
  // The project configuration's skills paths for a workspace.
  std::function<std::vector<std::string>(const std::string& workspace)> config_paths;
  // Up to 10 paths that the default scope of the file-read registry holds.
  std::function<std::vector<std::string>()> recent_files;
};

struct SnippetOptions {
  Timeouts timeouts;
  platform::CancelToken token = platform::current_token();
  ContextSources sources;
};

// Never fails: a poisoned lock or a failing query gives fewer (or no) skills.
std::string build_skills_context(std::optional<std::int64_t> agent_id, std::string_view goal,
                                 const std::optional<std::string>& workspace, const store::DbState& db,
                                 const SnippetOptions& options = {});

// At most three of `skills` for the goal, as sections joined by the block separator.
std::string select_relevant_skills(const std::vector<DiscoveredSkill>& skills, std::string_view goal);

// One row's section. The snippets of a plain row run unless `run_snippets` is false (an
// imported skill whose commands nobody approved): then each stays as written, marked.
std::string render_skill_section(std::string_view name, std::string_view description, std::string_view content,
                                 bool executable, const SnippetOptions& options = {}, bool run_snippets = true);

// The goal's words as the scoring uses them: lower-cased, split at white space, longer
// than 3 bytes, the first 10.
std::vector<std::string> goal_words(std::string_view goal);

}  // namespace varnel::skills
