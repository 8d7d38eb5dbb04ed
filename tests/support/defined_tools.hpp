// The built-in table with the definitions of the folders above src/tools added at their
// catalogue places, handler-less, as the process table holds them before each folder
// runs them: for a fixture that offers every defined tool without wiring those folders.
// The target links the folders named here.
#pragma once
#include <memory>

#include "browser/browser_entries.hpp"
#include "protocol/tool_entry.hpp"
#include "tools/builtin_tools.hpp"
#include "web/web_entries.hpp"

namespace varnel::testing {

inline std::shared_ptr<const protocol::ToolTable> defined_tool_table() {
  static const std::shared_ptr<const protocol::ToolTable> table = [] {
    auto t = std::make_shared<protocol::ToolTable>(tools::builtin_tool_table());
    for (const auto& e : web::web_definitions()) t->add(e);
    for (const auto& e : browser::browser_definitions()) t->add(e);
    return t;
  }();
  return table;
}

}  // namespace varnel::testing
