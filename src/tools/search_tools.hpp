// glob_files and search_files: ripgrep run as a separate program (its probe, listing and
// search each under a time limit and stopped with the call), with an own folder walk
// for glob_files and grep for search_files when rg cannot be started. Stateless.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_env.hpp"

namespace varnel::tools {

ToolResult glob_files_tool(const std::string& pattern, const std::string& search_path, const ToolLimits& limits = {});
ToolResult search_files_tool(const std::string& query, const std::string& search_path, bool is_regex,
                             const ToolLimits& limits = {});

bool glob_match(std::string_view pattern, std::string_view path);
void glob_walk(const std::string& folder, const std::string& root, std::string_view pattern,
               std::vector<std::string>& out);

BuiltinTool glob_files_entry();
BuiltinTool search_files_entry();

}  // namespace varnel::tools
