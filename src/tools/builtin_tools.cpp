#include "tools/builtin_tools.hpp"

#include <stdexcept>

namespace varnel::tools {

namespace {

using protocol::TimeClass;
using protocol::ToolKind;
using protocol::ToolTraits;

struct Spec {
  const char* name;
  ToolTraits traits;
};

ToolTraits reads(std::vector<std::string> paths = {}) {
  ToolTraits t;
  t.read_only = true;
  t.ask_mode = true;
  t.path_args = std::move(paths);
  return t;
}
ToolTraits probe() {  // reads the world but not in the concurrent batch
  ToolTraits t;
  t.ask_mode = true;
  return t;
}
ToolTraits writes(std::vector<std::string> paths) {
  ToolTraits t;
  t.mutates_files = true;
  t.code_change = true;
  t.path_args = std::move(paths);
  return t;
}
ToolTraits control(bool code_change = true) {
  ToolTraits t;
  t.kind = ToolKind::Control;
  t.code_change = code_change;
  return t;
}
ToolTraits with(ToolTraits t, auto&& edit) {
  edit(t);
  return t;
}

// Catalogue order.
std::vector<Spec> specs() {
  return {
      {"execute_jxa", with(ToolTraits{}, [](ToolTraits& t) { t.macos_only = true; })},
      {"execute_hammerspoon", with(ToolTraits{}, [](ToolTraits& t) { t.macos_only = true; })},
      {"run_shell", with(ToolTraits{}, [](ToolTraits& t) {
         t.time_class = TimeClass::Shell;
         t.code_change = true;
       })},
      {"web_search", with(reads(), [](ToolTraits& t) { t.code_change = true; })},
      {"image_search", reads()},
      {"read_url", reads()},
      {"browse_url", reads()},
      {"download_file", with(ToolTraits{}, [](ToolTraits& t) { t.path_args = {"save_path"}; })},
      {"create_plugin", ToolTraits{}},
      {"analyze_image", reads({"path"})},
      {"read_file", with(reads({"path"}), [](ToolTraits& t) { t.code_change = true; })},
      {"write_file", writes({"path"})},
      {"edit_file", writes({"path"})},
      {"multi_edit_file", writes({"path"})},
      {"apply_patch", writes({})},
      {"search_files", with(reads({"search_path"}), [](ToolTraits& t) { t.code_change = true; })},
      {"glob_files", with(reads({"search_path"}), [](ToolTraits& t) { t.code_change = true; })},
      {"list_directory", with(reads({"path"}), [](ToolTraits& t) { t.code_change = true; })},
      {"delegate_to_agent", control(false)},
      {"present_deconstruction", control()},
      {"present_flow", control()},
      {"update_sop_flow", control()},
      {"add_deconstruction_node", control()},
      {"link_task_nodes", control()},
      {"complete_node", control()},
      {"task_complete", control()},
      {"emit_references", control()},
      {"lsp_diagnostics", with(probe(), [](ToolTraits& t) {
         t.time_class = TimeClass::LanguageServer;
         t.code_change = true;
       })},
      {"lsp_definition", with(probe(), [](ToolTraits& t) {
         t.time_class = TimeClass::LanguageServer;
         t.code_change = true;
       })},
      {"lsp_references", with(probe(), [](ToolTraits& t) {
         t.time_class = TimeClass::LanguageServer;
         t.code_change = true;
       })},
      {"get_db_status", probe()},
      {"check_network_routing", probe()},
      {"inspect_db_table", probe()},
      {"inspect_webpage", probe()},
      {"fetch_api_response", probe()},
  };
}

std::shared_ptr<const protocol::ToolTable> build() {
  const json authored = json::parse(builtin_schema_text());
  auto table = std::make_shared<protocol::ToolTable>();
  for (auto& s : specs()) {
    protocol::ToolEntry e;
    e.name = s.name;
    for (const auto& schema : authored)
      if (schema["function"]["name"] == e.name) e.schema = schema;
    if (e.schema.is_null()) throw std::logic_error(std::string("no schema for built-in tool ") + s.name);
    e.traits = std::move(s.traits);
    table->add(std::move(e));
  }
  return table;
}

}  // namespace

std::shared_ptr<const protocol::ToolTable> builtin_tools_shared() {
  static const std::shared_ptr<const protocol::ToolTable> table = build();
  return table;
}

const protocol::ToolTable& builtin_tools() { return *builtin_tools_shared(); }

}  // namespace varnel::tools
