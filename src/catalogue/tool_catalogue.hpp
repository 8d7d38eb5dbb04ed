// The tool catalogue offered to the model: the built-in schemas, then plugin, custom,
// generation, skill, media and a caller's run-time entries, rebuilt from the plugin
// entries and the per-user database on every call; never two entries of one name (the
// first wins). Stateless; any thread.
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

struct CatalogueSources {
  // The turn's table: its media entries are offered behind the skill entry, in table
  // order; its other entries with a schema (a mission's, a server's) are offered last.
  // Their traits decide the profiles they are in.
  std::shared_ptr<const protocol::ToolTable> entries;
};

const std::vector<std::string>& ask_mode_tool_names();
const std::vector<std::string>& code_change_tool_names();
const std::vector<std::string>& orchestration_tool_names();

json builtin_tool_schemas();  // all 35, catalogue order
json get_tool_schemas(const CatalogueSources& sources = {});
// The function names of a tools array (entries that are not {"function": {"name": …}} are passed over).
std::set<std::string> schema_tool_names(const json& tools);
json tool_schemas_allowed(const std::optional<std::string>& tools_deny, const CatalogueSources& sources = {});
json tool_schemas_filtered(const std::vector<std::string>& names, const std::optional<std::string>& tools_deny,
                           const CatalogueSources& sources = {});
// The Ask-mode profile: every offered entry whose traits allow Ask mode, in catalogue order.
json ask_mode_tool_schemas(const CatalogueSources& sources = {});

// `offered`: the process's tool table, whose entries get_tool_schemas offers.
void register_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> offered = nullptr);

}  // namespace varnel::catalogue
