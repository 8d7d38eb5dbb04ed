// Goal sizing that needs the workspace (whether to explore the codebase first) and the
// project rules block read from the workspace's AGENTS files. Blocking file reads;
// never fails; any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "context/goal_words.hpp"

namespace varnel::mission {

// `tools`: the turn's table (context::has_complex_goal_keyword).
bool classify_goal_tier(std::string_view goal, std::string_view workspace, const protocol::ToolTable& tools);
// Never follows a linked folder, so a link cycle cannot trap the walk.
bool workspace_has_source_code(const std::filesystem::path& folder);
bool is_source_code_file(std::string_view path);
// The file `name` beneath `root`, reached as platform/workspace_files.hpp resolves it, as
// UTF-8 text trimmed and cut to 2000 characters; nothing when blank or unreadable.
std::optional<std::string> read_trimmed_capped(const std::filesystem::path& root, std::string_view name);
// The rules block of a mission's project context: the root's AGENTS files and .varnel/AGENTS.md,
// each read as read_trimmed_capped reads it; empty when none has text.
std::string load_agents_rules(std::string_view workspace);

}  // namespace varnel::mission
