// Plugin tools: JSON definition files in <data folder>/plugins and, second,
// <current folder>/.varnel/tools, read afresh on every load (nothing is cached), run as
// shell commands (or JXA scripts) with their placeholders filled from the call.
// Stateless; any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/tool_env.hpp"

namespace varnel::tools {

std::filesystem::path user_plugins_dir();       // <data folder>/plugins
std::filesystem::path workspace_plugins_dir();  // <current folder>/.varnel/tools

// Appends the definitions of one folder's *.json files (in file-name order) whose
// `function`.`name` is a non-empty string not already in the list.
void scan_plugin_definitions(const std::filesystem::path& folder, std::vector<json>& list);
// The user's folder, then the current folder's; the first definition of a name wins.
std::vector<json> load_plugin_tools();
// The first definition whose `function`.`name` is `name`, byte for byte.
const json* find_plugin_tool(const std::vector<json>& definitions, const std::string& name);

// `execution`.`type` "jxa" runs the filled command through osascript; anything else runs
// it through the shell runner, each inserted value quoted for where it lands. Either
// way the command first passes the shell gate (run_shell's rule for `workspace_dir`),
// which asks `approve` where the rule asks.
ToolResult run_plugin_tool(const json& definition, const json& arguments, const ToolLimits& limits = {},
                           const std::optional<std::string>& workspace_dir = std::nullopt,
                           const protocol::ShellApproval* approve = nullptr);

// Writes <user plugins folder>/<name>.json with `content` as given; the written path.
// A name that is not one plain file name is refused before anything is written.
// `mode`: the file's permissions (a definition holding secrets is kept private).
Result<std::filesystem::path> write_plugin_definition(const std::string& name, const std::string& content,
                                                      std::optional<std::filesystem::perms> mode = std::nullopt);
// The create_plugin tool: "Successfully created and installed plugin: {}".
ToolResult create_plugin_tool(const std::string& name, const std::string& content);
// The whole text of every *.json file of the user's folder, unparsed; an empty list when
// the folder does not exist.
Result<std::vector<std::string>> load_plugin_texts();

BuiltinTool create_plugin_entry();

}  // namespace varnel::tools
