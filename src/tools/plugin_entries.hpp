// The plugin definitions as run-time entries: one entry per definition (the first of a
// name wins, the user's folder before the current folder's), its schema the definition's
// `function` alone, its handler the definition run with the owner's limits. A set is
// rebuilt when a plugin folder's *.json files change (names, sizes, change times), so a
// plugin written a moment ago is seen by the next call or catalogue build. Any thread.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/tool_entry.hpp"
#include "tools/tool_env.hpp"

namespace varnel::tools {

class PluginEntries {
 public:
  explicit PluginEntries(std::shared_ptr<const ToolEnv> env);

  // The entries as the plugin folders hold them now; a table no one changes.
  std::shared_ptr<const protocol::ToolTable> current() const;

 private:
  std::shared_ptr<const ToolEnv> env_;
  mutable std::mutex mu_;
  mutable std::string stamp_;
  mutable std::shared_ptr<const protocol::ToolTable> table_;
};

// The process's set, for readers of schemas and traits (its handlers run with the default
// limits and no services).
const PluginEntries& plugin_entries();

}  // namespace varnel::tools
