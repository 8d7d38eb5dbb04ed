// The entry point of every agent tool run here: a registry's own table holds the built-in
// entries with handlers over its services and limits, the language-server tools (src/lsp
// runs them for one call), the web tools' stand-ins ("{} is not available in this build.":
// the web folder supplies them on the process table) and the run-time entries (use_skill,
// whatever a caller adds). `run`
// finds a call's entry and runs its handler, blocking the calling thread; a running
// command watches the thread's current cancellation token (platform::current_token()).
// A name with no handler here goes to the plugin entries (rebuilt when the plugin files
// change, so a plugin written a moment ago is found), then to the custom HTTP tools'
// entries (rebuilt when their rows change); a name none holds is "Custom tool '{}' not found".
// Copies share one table; safe from many threads.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "protocol/tool_entry.hpp"
#include "tools/plugin_entries.hpp"
#include "tools/tool_env.hpp"
#include "tools/tool_services.hpp"

namespace varnel::tools {

class ToolRegistry {
 public:
  // Without services there are no custom HTTP tools.
  explicit ToolRegistry(std::shared_ptr<ToolServices> services = nullptr, ToolLimits limits = {});

  protocol::ToolOutcome run(const protocol::ToolCall& call, const protocol::ToolContext& ctx) const;
  // Whether what `run` runs for the name keeps its limits (protocol::ToolEntry::keeps_limits).
  bool keeps_limits(std::string_view name) const;

  // `run` for callers that want a value or an error: Ok is the value, any other the error.
  ToolResult call_tool_for(std::string_view name, json arguments, std::optional<std::string> workspace_dir,
                           std::optional<std::string> task_id) const;

  // Adds a run-time entry; false when the name is taken.
  bool add(protocol::ToolEntry entry) const { return table_->add(std::move(entry)); }
  const protocol::ToolTable& table() const { return *table_; }
  // The plugin entries as the plugin folders hold them now, with handlers over this
  // registry's limits.
  std::shared_ptr<const protocol::ToolTable> plugin_table() const { return plugins_->current(); }

  const ToolLimits& limits() const { return env_->limits; }
  ToolServices& services() const { return *env_->services; }

 private:
  std::shared_ptr<const ToolEnv> env_;
  std::shared_ptr<protocol::ToolTable> table_;
  std::shared_ptr<const PluginEntries> plugins_;
};

// One-level outline of a JSON value (object members and array elements by kind name).
json json_type_name(const json& value);

}  // namespace varnel::tools
