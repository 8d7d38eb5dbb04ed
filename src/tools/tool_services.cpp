#include "tools/tool_services.hpp"

#include <fmt/format.h>

#include "mission/project_config.hpp"
#include "lsp/entries.hpp"
#include "sandbox/mutation_groups.hpp"
#include "store/catalogue_rows.hpp"
#include "store/sqlite.hpp"

namespace varnel::tools {

const char* action_text(MutationAction a) {
  switch (a) {
    case MutationAction::Add: return "add";
    case MutationAction::Update: return "update";
    case MutationAction::Delete: return "delete";
  }
  return "update";
}

std::string not_available_text(const std::string& tool) { return fmt::format("{} is not available in this build.", tool); }

ServiceResult ToolServices::web_search(const std::string&, const OptText&, bool) { return fail(not_available_text("web_search")); }
ServiceResult ToolServices::image_search(const std::string&, std::optional<std::uint64_t>) {
  return fail(not_available_text("image_search"));
}
ServiceResult ToolServices::read_url(const std::string&, std::optional<std::uint64_t>) {
  return fail(not_available_text("read_url"));
}
ServiceResult ToolServices::download_file(const std::string&, const std::string&) {
  return fail(not_available_text("download_file"));
}
ServiceResult ToolServices::fetch_api_response(const std::string&, const OptText&, const OptText&) {
  return fail(not_available_text("fetch_api_response"));
}
ServiceResult ToolServices::check_network_routing(const OptText&, const OptText&) {
  return fail(not_available_text("check_network_routing"));
}
ServiceResult ToolServices::get_db_status(const OptText&) { return fail(not_available_text("get_db_status")); }
ServiceResult ToolServices::inspect_db_table(const std::string&, std::optional<std::uint64_t>, const OptText&) {
  return fail(not_available_text("inspect_db_table"));
}
std::string ToolServices::lsp_tool(const std::string& workspace, const std::string& tool, const json& args) {
  return lsp::builtin_lsp_tool(workspace, tool, args);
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
  sandbox::MutationGroup g = sandbox::new_mutation_group("apply_patch", task_id);
  for (auto& c : changes)
    g.entries.push_back({std::move(c.path), std::move(c.before_hash), std::move(c.after_hash),
                         std::move(c.original_content), std::move(c.new_content), c.existed_before,
                         action_text(c.action)});
  g.summary = summary;
  sandbox::stash_patch_outcome(task_id, std::move(g));
}

}  // namespace varnel::tools
