/*
 * Maps file names in the workspace's brain folder to reads and writes through the shared workspace
 * file functions. The write path asks brain_file_is_record how durable each file must be, so
 * callers don't choose.
 */
#include "context/brain_files.hpp"

#include "platform/workspace_files.hpp"

namespace varnel::context {

std::string brain_folder(std::string_view workspace) { return std::string(workspace) + "/.varnel/brain"; }

bool brain_file_is_record(std::string_view file) {
  // starts_with is anchored, so "step_history_2.md" doesn't match "history_" and needs its own
  // prefix.
  for (std::string_view prefix : {"checkpoint_", "history_", "step_history_"})
    if (file.starts_with(prefix)) return true;
  return file == "explore_summary.md";
}

bool write_brain_file(std::string_view workspace, std::string_view file, std::string_view text,
                      std::optional<std::filesystem::perms> mode) {
  // The result is reduced to a bool here, so the reason for a failed write is lost to the caller.
  return static_cast<bool>(platform::write_workspace_file(std::string(workspace), ".varnel/brain/" + std::string(file),
                                                          text, {.mode = mode, .durable = brain_file_is_record(file)}));
}

std::optional<std::string> read_brain_file(std::string_view workspace, std::string_view file) {
  auto read = platform::read_workspace_file(std::string(workspace), ".varnel/brain/" + std::string(file));
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace varnel::context
