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
  // The media tools' schemas, in order (none until that subsystem is wired in).
  std::function<json()> media_tool_definitions;
  // Run-time entries beside these (a mission's, a server's): each with a schema is offered
  // last, and its traits decide the profiles it is in.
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

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::catalogue
