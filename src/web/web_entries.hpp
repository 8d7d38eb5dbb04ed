// The web folder's tools as entries of a tool table: each definition (src/web/schemas,
// held by the built-in table too so that each keeps its catalogue place) with a handler
// over one WebCalls. The one place src/app (and a flow step's table) wires them in.
// Stateless.
#pragma once
#include <memory>
#include <vector>

#include "protocol/tool_entry.hpp"
#include "web/web_services.hpp"

namespace varnel::web {

// The entries, in catalogue order; null `calls`: the real ones over the default settings.
std::vector<protocol::ToolEntry> web_entries(std::shared_ptr<WebCalls> calls = nullptr);

// Supplies their handlers on `table` (a layer over the built-in table, which holds their
// definitions at their places). False when one was already supplied.
bool add_web_entries(protocol::ToolTable& table, std::shared_ptr<WebCalls> calls = nullptr);

}  // namespace varnel::web
