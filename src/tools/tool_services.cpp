/*
 * Base answers to what the tools ask of other subsystems: no custom HTTP tools, the folder's own
 * configuration, and a patch's changes repacked as one sandbox mutation group.
 */
#include "tools/tool_services.hpp"

#include <fmt/format.h>

#include "mission/project_config.hpp"
#include "sandbox/mutation_groups.hpp"
#include "store/catalogue_rows.hpp"
#include "store/sqlite.hpp"
#include "tools/definitions.hpp"

namespace varnel::tools {

const char* action_text(MutationAction a) {
  switch (a) {
    case MutationAction::Add:
      return "add";
    case MutationAction::Update:
      return "update";
    case MutationAction::Delete:
      return "delete";
  }
  // Reached only by a value outside the three enumerators, which then reads as an update.
  return "update";
}

std::string not_available_text(const std::string& tool) {
  return fmt::format("{} is not available in this build.", tool);
}

Result<std::shared_ptr<const protocol::ToolTable>> ToolServices::custom_http_tools() {
  static const auto none = std::make_shared<const protocol::ToolTable>();
  return none;
}

bool ToolServices::patch_receipts_enabled(const std::string& workspace) {
  return mission::load_project_config(workspace).features.mutation_receipts_v2;
}

void ToolServices::stash_patch_outcome(const std::string& task_id, std::vector<FileMutation> changes,
                                       const std::string& summary) {
  static const std::string& patcher = builtin_name_where(&protocol::ToolTraits::patch_paths);
  sandbox::MutationGroup g = sandbox::new_mutation_group(patcher, task_id);
  // The vector belongs to this call, so paths and whole file texts are moved, not copied. The
  // initialisers are positional and must follow the entry's field order.
  for (auto& c : changes)
    g.entries.push_back({std::move(c.path), std::move(c.before_hash), std::move(c.after_hash),
                         std::move(c.original_content), std::move(c.new_content), c.existed_before,
                         action_text(c.action)});
  g.summary = summary;
  sandbox::stash_patch_outcome(task_id, std::move(g));
}

// None is a null pointer here, unlike the empty table of custom_http_tools, so callers must test
// it before use.
std::shared_ptr<const protocol::ToolTable> ToolServices::definitions_not_run() { return nullptr; }

}  // namespace varnel::tools
