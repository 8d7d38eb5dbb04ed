#include "lsp/entries.hpp"

#include "mission/workspace_trust.hpp"

namespace varnel::lsp {

protocol::ToolEntry family_entry() {
  protocol::ToolEntry e;
  e.name = std::string(kToolPrefix);
  e.traits.kind = protocol::ToolKind::Runtime;
  e.traits.time_class = protocol::TimeClass::LanguageServer;
  return e;
}

protocol::ToolTraits tool_traits() {
  protocol::ToolTraits t;
  t.kind = protocol::ToolKind::Runtime;
  t.read_only = true;
  t.ask_mode = true;
  t.code_change = true;
  t.time_class = protocol::TimeClass::LanguageServer;
  t.path_args = {"path"};
  return t;
}

protocol::ToolEntry tool_entry(const std::string& name, json schema, std::shared_ptr<LspServerSet> set) {
  protocol::ToolEntry e;
  e.name = name;
  e.schema = std::move(schema);
  e.traits = tool_traits();
  e.handler = [set, name](const protocol::ToolCall& call, const protocol::ToolContext&) {
    if (!set)
      return protocol::ToolOutcome::success(
          "LSP not available — no language server running for this workspace. The agent can use run_shell to "
          "compile/check for errors instead.");
    return protocol::ToolOutcome::success(set->tool(name, call.args));
  };
  return e;
}

std::string builtin_lsp_tool(const std::string& workspace, const std::string& name, const json& args,
                             LspLimits limits, const std::vector<DetectionRow>& table) {
  auto set = start_language_server(workspace, limits, table, mission::workspace_trusted(workspace));
  auto text = set->tool(name, args);
  set->release();
  return text;
}

}  // namespace varnel::lsp
