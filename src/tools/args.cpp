/*
 * Turns the path text held in a ToolPath into a resolved path or an error by handing it, with the
 * workspace, to the shared resolvers, and words the error for an absent argument.
 */
#include "tools/args.hpp"

#include <fmt/format.h>

#include "tools/tool_paths.hpp"

namespace varnel::tools {

Result<std::string> ToolPath::to_read(const std::optional<std::string>& workspace) const {
  // The last argument picks the rules: false judges the path for a read, and to_write passes true
  // to have the same text judged for a write.
  return resolve_tool_path(text_, workspace, false);
}

Result<std::string> ToolPath::to_write(const std::optional<std::string>& workspace) const {
  return resolve_tool_path(text_, workspace, true);
}

Result<std::string> folder_of(const std::optional<ToolPath>& given, const std::optional<std::string>& workspace) {
  // Reads the private text_ as a friend of ToolPath. The explicit optional gives both arms of the
  // conditional a common type, as a plain string and nullopt have none. An absent path goes on as
  // nullopt, so the resolver picks the folder.
  return resolve_tool_folder(given ? std::optional<std::string>(given->text_) : std::nullopt, workspace);
}

// The key goes in as it stands: "url" gives "Missing 'url' argument". required and required_path
// both fail with this text when their member is empty.
std::string missing_arg(std::string_view key) { return fmt::format("Missing '{}' argument", key); }

}  // namespace varnel::tools
