/*
 * Builds the process's tables of built-in tools in two layers, each held in a function-local
 * static. The first checks the tools described here against their definitions, then copies the
 * definitions in catalogue order. The second starts from a copy of the first and adds the offer
 * sources, so the plain table and the schemas read from it stay free of them.
 */
#include "tools/builtin_tools.hpp"

#include <stdexcept>

#include "lsp/entries.hpp"
#include "mcp/servers.hpp"
#include "tools/apply_patch.hpp"
#include "tools/control/control_tools.hpp"
#include "tools/definitions.hpp"
#include "tools/edit_tools.hpp"
#include "tools/list_directory.hpp"
#include "tools/offered_entries.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/read_tools.hpp"
#include "tools/search_tools.hpp"
#include "tools/shell.hpp"

namespace varnel::tools {

namespace {

using Describe = BuiltinTool (*)();

// The tools run here; their places in the catalogue are catalogue_order().
constexpr Describe kBuiltins[] = {
    execute_jxa_entry,     execute_hammerspoon_entry, run_shell_entry,
    create_plugin_entry,   analyze_image_entry,       read_file_entry,
    write_file_entry,      edit_file_entry,           multi_edit_file_entry,
    apply_patch_entry,     search_files_entry,        glob_files_entry,
    list_directory_entry,  delegate_to_agent_entry,   present_deconstruction_entry,
    present_flow_entry,    update_sop_flow_entry,     add_deconstruction_node_entry,
    link_task_nodes_entry, complete_node_entry,       task_complete_entry,
    emit_references_entry,
};

// The check runs one way: a described tool without a definition throws, while a definition that
// has no description here still gets its entry.
std::shared_ptr<const protocol::ToolTable> build() {
  for (auto& d : builtin_tool_descriptions())
    if (!builtin(d.name)) throw std::logic_error("no definition file for built-in tool " + d.name);
  auto table = std::make_shared<protocol::ToolTable>();
  for (const auto& name : catalogue_order()) {
    const protocol::ToolEntry* defined = builtin(name);
    protocol::ToolEntry e{defined->name, defined->schema, defined->traits, {}};
    e.place = defined->place;
    table->add(std::move(e));
  }
  return table;
}

}  // namespace

std::vector<BuiltinTool> builtin_tool_descriptions() {
  std::vector<BuiltinTool> out;
  for (auto describe : kBuiltins) out.push_back(describe());
  return out;
}

std::shared_ptr<const protocol::ToolTable> builtin_tools_shared() {
  // If build() throws, the static stays unset and the next call runs it again.
  static const std::shared_ptr<const protocol::ToolTable> table = build();
  return table;
}

// The reference stays good after the temporary pointer is gone, since the static above keeps a
// share of the table.
const protocol::ToolTable& builtin_tools() { return *builtin_tools_shared(); }

json builtin_tool_schemas() {
  json out = json::array();
  for (const auto* e : builtin_tools().entries()) out.push_back(e->schema);
  return out;
}

std::shared_ptr<const protocol::ToolTable> builtin_tool_table() {
  static const std::shared_ptr<const protocol::ToolTable> table = [] {
    // A copy, as the shared table is const and builtin_tools() must not gain what is added below.
    auto t = std::make_shared<protocol::ToolTable>(builtin_tools_shared());
    // The servers' tools not announced (yet) are still theirs.
    t->add_family(std::string(mcp::kToolPrefix), mcp::family_entry());
    t->add_family(std::string(lsp::kToolPrefix), lsp::family_entry());
    add_installed_offers(*t);
    return t;
  }();
  return table;
}

}  // namespace varnel::tools
