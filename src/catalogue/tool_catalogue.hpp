// The tool catalogue offered to the model: the entries of the table it is given that have
// a schema, and what the table's offer sources give at this call (plugin files, custom,
// generation and skill rows), in catalogue place order; never two entries of one name
// (the first wins). Stateless; any thread.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::catalogue {

// The names of the table's entries that carry each profile's trait, in table order.
std::vector<std::string> ask_mode_tool_names(const protocol::ToolTable& table);
std::vector<std::string> code_change_tool_names(const protocol::ToolTable& table);
std::vector<std::string> orchestration_tool_names(const protocol::ToolTable& table);

json get_tool_schemas(const protocol::ToolTable& table);
// The function names of a tools array (entries that are not {"function": {"name": …}} are passed over).
std::set<std::string> schema_tool_names(const json& tools);
// Every offered entry but those the deny list names (a Control entry is never denied).
json tool_schemas_allowed(const std::optional<std::string>& tools_deny, const protocol::ToolTable& table);
json tool_schemas_filtered(const std::vector<std::string>& names, const std::optional<std::string>& tools_deny,
                           const protocol::ToolTable& table);
// The Ask-mode profile: every offered entry whose traits allow Ask mode, in catalogue order.
json ask_mode_tool_schemas(const protocol::ToolTable& table);

// `offered`: the process's tool table, which get_tool_schemas offers.
void register_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> offered);

}  // namespace varnel::catalogue
