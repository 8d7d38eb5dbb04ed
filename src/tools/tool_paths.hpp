// Path resolution of tool arguments against the call's workspace folder, the
// inside-the-workspace test of the writing tools, and the spill of long tool outputs to
// the per-user tool_outputs folder. Stateless; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::tools {

inline constexpr std::size_t kSpillThreshold = 12000;

// Relative paths are joined to the workspace; with `restrict_to_workspace` a path that
// leaves the workspace (by its text, or through a symlink of an existing prefix) is
// refused with the "Write denied" text.
Result<std::string> resolve_tool_path(std::string_view path, const std::optional<std::string>& workspace,
                                      bool restrict_to_workspace);

// True when `path` lies inside `workspace` both by its normalised text and by the real
// path of its longest existing prefix.
bool is_inside_workspace(std::string_view path, std::string_view workspace);

// Folder argument of the listing and search tools: relative values count from the
// workspace, absent ones are the workspace itself, else ".".
std::string tool_folder_arg(const std::optional<std::string>& given, const std::optional<std::string>& workspace);

std::string spill_large_tool_output(std::string output);

}  // namespace varnel::tools
