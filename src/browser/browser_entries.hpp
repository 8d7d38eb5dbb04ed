// The browser's tools as entries of a tool table: each definition (src/browser/schemas)
// with a handler over the one browser of the process. The one place src/app wires them in.
#pragma once
#include <memory>
#include <vector>

#include "protocol/tool_entry.hpp"

namespace varnel::browser {

class Browser;

// The browser's tools as their definition files state them, without handlers, each at
// its catalogue place among the built-ins'.
const std::vector<protocol::ToolEntry>& browser_definitions();

// Adds the browser's tools to `table` at their catalogue places, or supplies their
// handlers where a table below already holds their definitions. A null browser answers
// every call with kBrowserUnavailable. False when a tool was already there.
bool add_browser_entries(protocol::ToolTable& table, std::shared_ptr<Browser> browser);

}  // namespace varnel::browser
