// The built-in tools as entries in catalogue order: the schema each offers the model and
// the traits the rest of the system asks for, as their definition files state them
// (tools/definitions.hpp). One table for the process, built on first use and never
// changed after; safe from any thread. Its entries carry no handler: a ToolRegistry builds its own
// entries, with handlers over its services, from the same descriptions, and a folder
// that runs some of them supplies their handlers on the process table.
#pragma once
#include <vector>

#include "protocol/tool_entry.hpp"
#include "tools/tool_env.hpp"

namespace varnel::tools {

// All 35 built-in entries, in catalogue order.
const protocol::ToolTable& builtin_tools();
std::shared_ptr<const protocol::ToolTable> builtin_tools_shared();
// Their schemas, the macOS tools' too, in catalogue order.
json builtin_tool_schemas();
// The built-in entries with the server families (MCP, language servers) and the user's
// installed tools as offer sources over them: what src/app builds the process table on,
// and nobody else asks. Built once, never changed.
std::shared_ptr<const protocol::ToolTable> builtin_tool_table();

// Each tool run here as its own file describes it.
std::vector<BuiltinTool> builtin_tool_descriptions();

}  // namespace varnel::tools
