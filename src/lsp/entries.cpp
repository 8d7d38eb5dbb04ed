/*
 * Makes tool entries for language-server tools in two ways. tool_entry binds a name to a set that
 * is already running and shared between calls, while lsp_entries takes the placed definitions and
 * gives each a handler that runs a function per call, by default builtin_lsp_tool with a set of
 * its own.
 */
#include "lsp/entries.hpp"

#include "lsp/schema_files.hpp"
#include "tooldefs/definitions.hpp"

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
  // The file is handed to a server, which quotes what it reads.
  t.input_args = {"path"};
  return t;
}

protocol::ToolEntry tool_entry(const std::string& name, json schema, std::shared_ptr<LspServerSet> set) {
  protocol::ToolEntry e;
  e.name = name;
  e.schema = std::move(schema);
  e.traits = tool_traits();
  // The handler shares ownership of the set, so the set lives at least as long as any copy of this
  // entry.
  e.handler = [set = std::move(set), name](const protocol::ToolCall& call, const protocol::ToolContext&) {
    // A missing set is reported as a success, so the model reads the advice as an ordinary result.
    if (!set)
      return protocol::ToolOutcome::success(
          "LSP not available — no language server running for this workspace. The agent can use run_shell to "
          "compile/check for errors instead.");
    return protocol::ToolOutcome::success(set->tool(name, call.args));
  };
  return e;
}

std::vector<protocol::ToolEntry> lsp_entries(LspRun run) {
  // The lambda is needed because builtin_lsp_tool has two further parameters, and their defaults
  // do not apply through a std::function.
  if (!run)
    run = [](const std::string& ws, const std::string& name, const json& args) {
      return builtin_lsp_tool(ws, name, args);
    };
  // Their places are among the built-ins', which they were offered with before this folder.
  static const std::vector<protocol::ToolEntry> defined = tooldefs::placed_definitions(
      generated::definition_files(), protocol::OfferGroup::Builtin, "language-server tool");
  std::vector<protocol::ToolEntry> out;
  // Each entry is copied, so the shared static list never receives a handler tied to one caller's
  // `run`.
  for (protocol::ToolEntry e : defined) {
    e.marks_failures = true;
    e.handler = [run](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
      if (ctx.workspace.empty())
        return protocol::ToolOutcome::error("LSP tools require a workspace_dir (open a project folder first).");
      // Here the outcome is derived from the returned text, whereas tool_entry reports success
      // whatever the set answers.
      return protocol::outcome_of_text(run(std::string(ctx.workspace), call.name, call.args));
    };
    out.push_back(std::move(e));
  }
  return out;
}

std::string builtin_lsp_tool(const std::string& workspace, const std::string& name, const json& args, LspLimits limits,
                             const std::vector<DetectionRow>& table) {
  auto set = start_language_server(workspace, limits, table, workspace_code_trusted(workspace));
  auto text = set->tool(name, args);
  // The answer is already held in `text`, so the set can be released before returning.
  set->release();
  return text;
}

}  // namespace varnel::lsp
