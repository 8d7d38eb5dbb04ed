#include "tools/service_tools.hpp"

#include <fmt/format.h>

#include "lsp/entries.hpp"
#include "tools/args.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::tools {

namespace {

ToolResult run_lsp(const ToolEnv& env, const ToolArgs& c) {
  if (!c.ws) return fail("LSP tools require a workspace_dir (open a project folder first).");
  return env.services->lsp_tool(*c.ws, std::string(c.name), c.a);
}

}  // namespace

BuiltinTool web_search_entry() {
  return {"web_search", [](const ToolEnv& env, const ToolArgs& c) -> ToolResult {
            VR_TRY(query, required_text(c, "query"));
            return env.services->web_search(query, arg_text(c.a, "engine"), arg_flag(c.a, "deep"));
          }};
}

BuiltinTool image_search_entry() {
  return {"image_search", [](const ToolEnv& env, const ToolArgs& c) -> ToolResult {
            VR_TRY(query, required_text(c, "query"));
            return env.services->image_search(query, arg_count(c.a, "count"));
          }};
}

BuiltinTool read_url_entry() {
  return {"read_url", [](const ToolEnv& env, const ToolArgs& c) -> ToolResult {
            VR_TRY(url, required_text(c, "url"));
            return env.services->read_url(url, arg_count(c.a, "max_chars"));
          }};
}

BuiltinTool browse_url_entry() {
  return {"browse_url", [](const ToolEnv& env, const ToolArgs& c) -> ToolResult {
            VR_TRY(url, required_text(c, "url"));
            auto r = env.services->read_url(url, arg_count(c.a, "max_chars"));
            if (!r) return fail(fmt::format("Failed to browse {}: {}", url, r.error()));
            return fmt::format("__BROWSE_URL__:{}\n\n{}", url, *r);
          }};
}

BuiltinTool download_file_entry() {
  return {"download_file", [](const ToolEnv& env, const ToolArgs& c) -> ToolResult {
            VR_TRY(url, required_text(c, "url"));
            VR_TRY(save_path, required_path(c, "save_path", true));
            return env.services->download_file(url, save_path);
          }};
}

BuiltinTool fetch_api_response_entry() {
  return {"fetch_api_response", [](const ToolEnv& env, const ToolArgs& c) -> ToolResult {
            VR_TRY(url, required_text(c, "url"));
            return env.services->fetch_api_response(url, arg_text(c.a, "method"), arg_text(c.a, "body"));
          }};
}

BuiltinTool check_network_routing_entry() {
  return {"check_network_routing", [](const ToolEnv& env, const ToolArgs& c) -> ToolResult {
            return env.services->check_network_routing(arg_text(c.a, "host"), c.ws);
          }};
}

BuiltinTool get_db_status_entry() {
  return {"get_db_status",
          [](const ToolEnv& env, const ToolArgs& c) -> ToolResult { return env.services->get_db_status(c.ws); }};
}

BuiltinTool inspect_db_table_entry() {
  return {"inspect_db_table", [](const ToolEnv& env, const ToolArgs& c) -> ToolResult {
            VR_TRY(table, required_text(c, "table_name"));
            return env.services->inspect_db_table(table, arg_count(c.a, "limit"), c.ws);
          }};
}

BuiltinTool lsp_diagnostics_entry() { return {std::string(lsp::kDiagnosticsTool), run_lsp}; }
BuiltinTool lsp_definition_entry() { return {std::string(lsp::kDefinitionTool), run_lsp}; }
BuiltinTool lsp_references_entry() { return {std::string(lsp::kReferencesTool), run_lsp}; }

std::string generation_tool_name(std::string_view capability) { return "generate_" + std::string(capability); }

}  // namespace varnel::tools
