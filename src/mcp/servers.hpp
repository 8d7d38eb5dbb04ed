// The MCP servers of one mission run, as the run's TurnServices holds them (turn::McpServers:
// a lock and a map by server name): starting them from the project configuration, the
// tool definitions offered to the model, and the routing of "mcp_" calls. The set's
// lock is held through the start-up and through each call, so calls are one at a time.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "mcp/server.hpp"
#include "mission/project_config.hpp"
#include "protocol/tool_entry.hpp"
#include "protocol/tool_outcome.hpp"

namespace varnel::mcp {

// Whether a configured server may start (false: the caller has said why); no value
// starts every one.
using ServerApproval = std::function<bool(const std::string& name, const mission::McpServerConfig& cfg)>;
// Whether a tool name is already offered by something else of the run.
using NameTaken = std::function<bool(const std::string& full_name)>;

// Starts every enabled "local" server once per set; reports only in log lines. A tool
// whose offered name is not valid or is taken is left out of its server's tools.
void start_mcp_servers(turn::McpServers& set, const mission::ProjectConfig& config, const McpLimits& limits = {},
                       const platform::CancelToken& token = platform::current_token(),
                       const ServerApproval& approved = {}, const NameTaken& taken = {});
// 1 to 64 of [A-Za-z0-9_-]: what every provider takes as a function name.
bool valid_tool_name(std::string_view name);

// {"type":"function","function":{…}} for each tool of each server. The caller holds the lock.
std::vector<json> mcp_tool_schemas(const turn::McpServers& set);
// Appends the schemas to a tool list (a JSON array) and logs the count; the set's lock is taken.
void offer_mcp_tools(turn::McpServers& set, json& tools);

// The server a full tool name ("mcp_…") goes to, and the tool's own name on it.
struct Choice {
  std::shared_ptr<turn::McpConnection> server;
  std::string tool;
};
std::optional<Choice> choose_server(const turn::McpServers& set, std::string_view full_name);

// One "mcp_" call: the server's text, or an error outcome for no server, a transport
// failure, a JSON-RPC error or a result marked isError. The caller holds the lock.
protocol::ToolOutcome call_mcp_tool(turn::McpServers& set, const std::string& name, const json& args,
                                    const platform::CancelToken& token);
// Takes the lock (giving up at cancel) and calls.
protocol::ToolOutcome call_mcp_tool_locked(turn::McpServers& set, const std::string& name, const json& args,
                                           const platform::CancelToken& token);

// "mcp_" names to the servers, every other name to `builtin` unchanged.
using BuiltinCall = std::function<protocol::ToolOutcome(const std::string& name, const json& args)>;
protocol::ToolOutcome route_tool_call(const std::string& name, const json& args, turn::McpServers& set,
                                      const platform::CancelToken& token, const BuiltinCall& builtin);

// The render of a tools/call reply, as call_mcp_tool gives it.
protocol::ToolOutcome render_call_reply(const json& reply);

// The traits of every MCP tool, and run-time entries for the tools the set's servers announced.
protocol::ToolTraits tool_traits();
// Every MCP tool's name begins so; a name of it that no entry holds is still the MCP
// servers' to answer: the family entry (no handler) says so by its traits.
inline constexpr std::string_view kToolPrefix = "mcp_";
protocol::ToolEntry family_entry();
std::vector<protocol::ToolEntry> tool_entries(const std::shared_ptr<turn::McpServers>& set);
// The family entry of a run whose servers started: a name under a server's prefix that
// the server did not announce still goes to that server.
protocol::ToolEntry run_family_entry(std::shared_ptr<turn::McpServers> set);

// The ids of the set's server processes (tests check none outlives its run).
std::vector<pid_t> server_pids(turn::McpServers& set);

}  // namespace varnel::mcp
