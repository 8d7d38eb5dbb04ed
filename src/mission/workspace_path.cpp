#include "mission/workspace_path.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace varnel::mission {

namespace fs = std::filesystem;

std::string full_workspace_path(std::string_view given) {
  if (given.empty()) return {};
  std::error_code ec;
  fs::path full = fs::absolute(fs::path(std::string(given)), ec);
  // With no working folder to start from it stays as given, and is refused where it is used.
  if (ec) return std::string(given);
  full = full.lexically_normal();
  if (!full.has_filename() && full != full.root_path()) full = full.parent_path();
  return full.string();
}

Status stored_workspace_usable(std::string_view workspace) {
  if (workspace.empty() || fs::path(std::string(workspace)).is_absolute()) return {};
  return fail(fmt::format("The task's workspace \"{}\" is not a full path; start the mission again with its full path",
                          workspace));
}

}  // namespace varnel::mission
