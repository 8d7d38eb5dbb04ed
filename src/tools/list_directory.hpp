// list_directory: an indented tree of at most three levels and 200 entries, with item
// counts of folders and readable sizes of files; hidden and build folders are left out
// and the text stays under about 8 KB. Reads only; stateless.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "tools/tool_env.hpp"

namespace varnel::tools {

ToolResult list_directory_tool(const std::string& path, std::optional<std::uint64_t> max_depth);
std::string human_size(std::uint64_t bytes);  // "1000B", "1.5KB", "2.5MB"

BuiltinTool list_directory_entry();

}  // namespace varnel::tools
