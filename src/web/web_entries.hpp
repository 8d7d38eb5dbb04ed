// The web folder's tools as entries of a tool table: each definition (src/web/schemas,
// placed among the built-ins') with a handler over one WebCalls. The one place src/app
// (and a flow step's table) wires them in. Stateless.
#pragma once
#include <memory>
#include <vector>

#include "protocol/tool_entry.hpp"
#include "web/web_services.hpp"

namespace varnel::web {

// The web's tools as their definition files state them, without handlers, each at its
// catalogue place among the built-ins'.
const std::vector<protocol::ToolEntry>& web_definitions();

// The entries, in catalogue order; null `calls`: the real ones over the default settings.
std::vector<protocol::ToolEntry> web_entries(std::shared_ptr<WebCalls> calls = nullptr);

// Adds them to `table` at their catalogue places, or supplies their handlers where a
// table below already holds their definitions. False when one was already there.
bool add_web_entries(protocol::ToolTable& table, std::shared_ptr<WebCalls> calls = nullptr);

}  // namespace varnel::web
