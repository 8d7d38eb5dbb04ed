// One model tool call of a chat turn, which has no approval road: the turn's hooks run
// around it, only the tools the turn offered run, the project's permission rules apply
// ("ask" refuses as well as "deny", and so does a write to varnel.json or outside the
// workspace, since nobody can be asked), and the rest goes the turn's road
// (tools::run_road_call). Runs on the caller's thread.
#pragma once
#include <set>
#include <string>

#include "core/json.hpp"
#include "platform/runtime.hpp"
#include "protocol/tool_outcome.hpp"
#include "turn/turn_services.hpp"

namespace varnel::chat {

// The function names of a list of tool schemas.
std::set<std::string> offered_tool_names(const json& tools);

// What a refused call is told.
std::string not_offered_text(const std::string& name);
std::string needs_approval_text(const std::string& name);
std::string needs_confirmation_text(const std::string& name);
std::string outside_workspace_text();

// `workspace` and `scope` empty: none. A failure's text reads "Error: …".
protocol::ToolOutcome run_offered_tool(turn::TurnServices& services, const std::set<std::string>& offered,
                                       const std::string& name, json args, const std::string& workspace,
                                       const std::string& scope, const platform::CancelToken& token);

}  // namespace varnel::chat
