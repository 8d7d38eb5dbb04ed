// What the rest of the system reaches the language-server tools through: run-time tool
// entries over a mission's set, and the entries of a tool registry, which start a fresh
// set for one call and stop it when the call returns. Stateless; callable from any thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lsp/server_set.hpp"
#include "lsp/startup.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::lsp {

// The language-server tools (their definitions are src/lsp/schemas).
inline constexpr std::string_view kDefinitionTool = "lsp_definition";
inline constexpr std::string_view kReferencesTool = "lsp_references";
inline constexpr std::string_view kDiagnosticsTool = "lsp_diagnostics";

// The traits every language-server tool has.
protocol::ToolTraits tool_traits();
// Every language-server tool's name begins so. A name of it that no entry holds is the
// language servers' to answer when they run (with their own text): the family entry (no
// handler) has the language-server time class and otherwise an unknown tool's traits.
inline constexpr std::string_view kToolPrefix = "lsp_";
protocol::ToolEntry family_entry();
// An entry whose handler asks `set`; `schema` is the catalogue's definition of the name.
// Without a set (none started for the mission) the handler gives the unavailability text.
protocol::ToolEntry tool_entry(const std::string& name, json schema, std::shared_ptr<LspServerSet> set);

// One call on the built-in road: a set started for `workspace`, the call, the set stopped.
std::string builtin_lsp_tool(const std::string& workspace, const std::string& name, const json& args,
                             LspLimits limits = {}, const std::vector<DetectionRow>& table = default_detection_table());

// The language-server tools as a tool registry holds them (their definitions, in catalogue
// order), each running `run` (null: builtin_lsp_tool) for a call with a workspace; the
// servers' text is read as such. A road runs these names on the turn's servers instead.
using LspRun = std::function<std::string(const std::string& workspace, const std::string& name, const json& args)>;
std::vector<protocol::ToolEntry> lsp_entries(LspRun run = nullptr);

}  // namespace varnel::lsp
