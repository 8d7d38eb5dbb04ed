// apply_patch: the direct mode (each operation checked and carried out in turn) and the
// transactional mode (all planned against the disk first, then committed with atomic
// writes and rolled back on the first failure, reporting every change). Stateless
// beyond the file-read registry; the caller hands the changes to the patch stash.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tools/file_reads.hpp"
#include "tools/tool_env.hpp"
#include "tools/tool_services.hpp"

namespace varnel::tools {

struct PatchOutcome {
  std::string summary;  // the success text
  std::vector<FileMutation> changes;
};

ToolResult write_patch_files(const TaskScope& task, const std::string& patch,
                             const std::optional<std::string>& workspace);
Result<PatchOutcome> apply_patch_tool(const TaskScope& task, const std::string& patch,
                                      const std::optional<std::string>& workspace);

BuiltinTool apply_patch_entry();

}  // namespace varnel::tools
