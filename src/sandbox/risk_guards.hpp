// Risk tests and shell and path guards applied before a tool call runs. Pure functions
// of the tool's traits, its arguments and the workspace (and, for the home-folder and
// temporary-folder tests, the running user's folders); none of them runs anything.
// Missing or non-text arguments count as empty texts.
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "protocol/tool_entry.hpp"
#include "protocol/tool_hook.hpp"

namespace varnel::sandbox {

// The SecurityHook's check of a call whose traits name a command argument: Block on
// forbidden patterns and .git deletion, Confirm before deletions, moves into and
// redirects into system folders. A context without traits is not checked.
protocol::HookDecision security_hook_check(const protocol::HookContext& ctx);

bool is_network_command(std::string_view command);
bool is_risky_tool_call(const protocol::ToolTraits& traits, const json& args, std::string_view workspace);
bool writes_outside_workspace(const protocol::ToolTraits& traits, const json& args, std::string_view workspace);
bool path_outside_workspace(std::string_view path, std::string_view workspace);
bool references_home_dir(std::string_view command);
bool redirects_into_system_dir(std::string_view command);

// The file paths named by apply_patch headers ("*** Add File: " and the like), with the
// action each header means ("add", "update", "delete"), in document order.
struct PatchHeader {
  std::string path;
  std::string action;
};
std::vector<PatchHeader> patch_headers(std::string_view patch);
// The patch text of a call of a tool that writes the files its patch names: the first of
// its definition's patch arguments that is a text, as the tool itself reads them.
std::string_view patch_text(const protocol::ToolTraits& traits, const json& args);

}  // namespace varnel::sandbox
