/*
 * Answers get_mcp_status with a JSON array that has one entry per MCP server in the workspace's
 * project configuration, without contacting the servers.
 */
#include "mcp/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "mission/project_config.hpp"

namespace varnel::mcp {

namespace {
using StatusParams = ipc::common::One<"workspace">;
}  // namespace

void register_commands(ipc::Dispatcher& d) {
  // The configuration's view only: nothing here knows which servers a run has started.
  d.sync("get_mcp_status", [](ipc::Call& c) -> Result<ojson> {
    auto cfg = mission::load_project_config(c.params<StatusParams>().value);
    json out = json::array();
    for (const auto& [name, m] : cfg.mcp) {
      std::string command;
      if (m.type == "local") {
        // Joined with single spaces for display and without quoting, so {"npx", "-y", "a b"} reads
        // as npx -y a b and cannot be split back reliably.
        for (std::size_t i = 0; i < m.command.size(); ++i) command += (i ? " " : "") + m.command[i];
      } else {
        // Any type other than "local" shows its URL in the command field.
        command = m.url;
      }
      out.push_back(json{{"command", command},
                         {"enabled", m.enabled},
                         {"name", name},
                         {"status", m.enabled ? "configured" : "disabled"},
                         {"type", m.type}});
    }
    return to_ordered(out);
  });
}

}  // namespace varnel::mcp
