// The AGENTS.md rules that apply to the files a tool call is about to change: the
// workspace's `.varnel/AGENTS.md`, then `AGENTS.md` and `AGENTS.override.md` of every
// folder from the workspace root down to the target, nearest last. Rule files are read
// afresh on every call; nothing is cached and nothing fails. Any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::sandbox {

// The files a call of a tool with these traits will change (the one its path argument
// names, or a patch's files), resolved against the workspace, sorted by bytes, without
// duplicates.
std::vector<std::string> tool_call_target_paths(const protocol::ToolTraits& traits, const json& args,
                                                std::string_view workspace);
std::string resolve_target_path(std::string_view workspace, std::string_view path);
// One block per target (identical blocks once); empty when no rules apply.
std::string load_agents_md(std::string_view workspace, const std::vector<std::string>& targets);

}  // namespace varnel::sandbox
