// The tools a flow's steps can name, as the turns of the flow's workspace have them: the
// names the catalogue offers and the turn's table, whose traits the checks, the runner
// and the repair hand-off read (media and run-time entries among them). Copyable; the
// table is shared, read from any thread.
#pragma once
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "protocol/tool_entry.hpp"

namespace varnel::flow {

// The traits `tools` gives `tool`; a tool it does not know has none that a flow reads.
const protocol::ToolTraits& tool_traits(const protocol::ToolTable& tools, std::string_view tool);
// `table`, or a table of no tools when there is none.
const protocol::ToolTable& table_or_none(const std::shared_ptr<const protocol::ToolTable>& table);

class FlowTools {
 public:
  FlowTools() = default;
  // Names alone: no tool's traits are known. No names: any name passes the checks.
  FlowTools(std::set<std::string> names) : names_(std::move(names)) {}
  FlowTools(std::set<std::string> names, std::shared_ptr<const protocol::ToolTable> table)
      : names_(std::move(names)), table_(std::move(table)) {}

  const std::set<std::string>& names() const { return names_; }
  const protocol::ToolTable& table() const { return table_or_none(table_); }
  const protocol::ToolTraits& traits(std::string_view tool) const { return tool_traits(table(), tool); }

 private:
  std::set<std::string> names_;
  std::shared_ptr<const protocol::ToolTable> table_;
};

// Asked when a command first needs them (the catalogue's names cost a walk of it).
using KnownTools = std::function<FlowTools()>;

}  // namespace varnel::flow
