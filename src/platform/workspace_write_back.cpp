/*
 * Resolves both the workspace and the path to real paths, then hands write_workspace_file the name
 * left below the root; a path that fails the checks ends in a failed Status before any write.
 */
#include "platform/workspace_write_back.hpp"

#include "platform/path_policy.hpp"
#include "platform/workspace_files.hpp"

namespace varnel::platform {
namespace fs = std::filesystem;

Status write_back_in_workspace(const fs::path& workspace, const fs::path& path, std::string_view bytes) {
  const auto outside = [&] { return fail(path.string() + " is outside the workspace"); };
  if (workspace.empty()) return outside();
  const fs::path root = real_path(workspace);
  const fs::path real = real_path(path.is_relative() ? workspace / path : path);
  // With root /w, /w/a/b.txt gives a/b.txt, /w itself gives "." and /x gives ../x. The empty test
  // stands before *name.begin(), which an empty path does not have.
  const fs::path name = real.lexically_relative(root);
  if (!real_path_within(real, root) || name.empty() || name == "." || *name.begin() == "..") return outside();
  return write_workspace_file(root, name.generic_string(), bytes, {.at_link = AtLink::Skip, .durable = true});
}

}  // namespace varnel::platform
