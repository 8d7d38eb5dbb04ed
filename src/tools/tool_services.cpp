#include "tools/tool_services.hpp"

#include <fmt/format.h>

#include <fstream>

#include "platform/paths.hpp"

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
ServiceResult ToolServices::inspect_webpage(const OptText&) {
  return fail("inspect_webpage requires the desktop app runtime (AppHandle not available).");
}
std::string ToolServices::lsp_tool(const std::string&, const std::string&, const json&) {
  return "LSP not available — no language server running for this workspace. The agent can use run_shell to "
         "compile/check for errors instead.";
}
ServiceResult ToolServices::generate(const OptText&, const std::string& capability, const std::string&,
                                     const std::string&, const std::string&) {
  return fail(not_available_text("generate_" + capability));
}
ServiceResult ToolServices::media_tool(const std::string& tool, const json&, const OptText&) {
  return fail(not_available_text(tool));
}
ServiceResult ToolServices::use_skill(const std::string&, const std::string&, const OptText&) {
  return fail(not_available_text("use_skill"));
}
ServiceResult ToolServices::create_plugin(const std::string&, const std::string&) {
  return fail(not_available_text("create_plugin"));
}
ServiceResult ToolServices::other_tool(const std::string& name, const json&) {
  return fail(fmt::format("Custom tool '{}' not found", name));
}

namespace {
std::optional<bool> receipts_flag(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto f = j.find("features");
  if (f == j.end() || !f->is_object()) return false;
  auto v = f->find("mutation_receipts_v2");
  return v != f->end() && v->is_boolean() && v->get<bool>();
}
}  // namespace

bool ToolServices::patch_receipts_enabled(const std::string& workspace) {
  if (auto v = receipts_flag(std::filesystem::path(workspace) / "varnel.json")) return *v;
  return receipts_flag(platform::data_dir() / "config.json").value_or(false);
}

void ToolServices::stash_patch_outcome(const std::string&, std::vector<FileMutation>, const std::string&) {}

}  // namespace varnel::tools
