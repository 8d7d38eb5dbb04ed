// The built-in tools as entries: the schema each offers the model and the traits the
// rest of the system asks for (read-only, mutates files, Ask mode, time class, path
// arguments). One table for the process, built on first use and never changed after;
// safe from any thread. The entries of the tools run here carry no handler: the
// ToolRegistry runs them with its services; Control entries are run by the dispatch.
#pragma once
#include "protocol/tool_entry.hpp"

namespace varnel::tools {

// All 35 built-in entries, in catalogue order.
const protocol::ToolTable& builtin_tools();
std::shared_ptr<const protocol::ToolTable> builtin_tools_shared();

// The schemas as authored (one JSON array); builtin_tools() reads them.
const char* builtin_schema_text();

}  // namespace varnel::tools
