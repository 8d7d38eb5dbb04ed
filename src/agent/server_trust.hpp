// The question a mission asks before its workspace's own MCP servers start, and before a
// language server would run the workspace's own code, through the approval road an "ask"
// rule takes (tool-permission-request, answered by respond_permission). A headless run
// has nobody to ask: only --auto-approve approves. Runs on the mission's thread at start-up.
#pragma once
#include <set>
#include <string>

#include "lsp/startup.hpp"
#include "mcp/servers.hpp"
#include "platform/runtime.hpp"
#include "turn/turn_services.hpp"

namespace varnel::agent {

struct WorkspaceTrust {
  bool trusted = false;               // the workspace may start what it names
  std::set<std::string> own_servers;  // the servers its varnel.json would start
};

// Asks when the workspace names servers whose list the user has not approved; an
// approval is kept for the next mission.
WorkspaceTrust settle_workspace_trust(const turn::TurnServices& services, const std::string& task_id,
                                      const std::string& workspace, const platform::CancelToken& cancel);

// The question for the language servers, asked when one that would run the workspace's
// code is about to start; an approval is kept for the next mission. Empty headless.
lsp::TrustQuestion language_server_question(const turn::TurnServices& services, const std::string& task_id,
                                            const std::string& workspace, const platform::CancelToken& cancel);

// Lets the workspace's servers start only when it is trusted; each one left out gets
// its line saying how to approve it.
mcp::ServerApproval server_approval(const WorkspaceTrust& trust);

}  // namespace varnel::agent
