// What the user installed beside the built-in tools, as the catalogue offers it: the
// plugin files, the custom HTTP tools (rows of the per-user database) and use_skill while
// a script skill exists. Each is an offer source, read afresh at every offering, so one
// added or removed a moment ago is seen by the next. Any thread.
#pragma once
#include "protocol/tool_entry.hpp"

namespace varnel::tools {

// The three sources, at their places behind the built-ins.
void add_installed_offers(protocol::ToolTable& table);

}  // namespace varnel::tools
