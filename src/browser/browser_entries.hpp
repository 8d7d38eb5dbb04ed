// The browser's tools as entries of a tool table: each definition (src/browser/schemas)
// with a handler over the one browser of the process. The one place src/app wires them in.
#pragma once
#include <memory>

#include "protocol/tool_entry.hpp"

namespace varnel::browser {

class Browser;

// Supplies the handlers of the browser's tools on `table` (a layer over the built-in
// table, which holds their definitions at their catalogue places). A null browser
// answers every call with kBrowserUnavailable. False when a tool was already supplied.
bool add_browser_entries(protocol::ToolTable& table, std::shared_ptr<Browser> browser);

}  // namespace varnel::browser
