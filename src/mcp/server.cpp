/*
 * Runs an MCP server as a child process and talks JSON-RPC to it over its standard input and
 * output. Connecting filters the environment, spawns the process, performs the initialize exchange
 * and then reads the tool list once into the server object. Later requests and notifications pass
 * through the same peer, which owns the child, and its outcomes are turned into error texts here.
 */
#include "mcp/server.hpp"

#include <algorithm>

#include "core/log.hpp"

extern char** environ;

namespace varnel::mcp {

using namespace std::chrono_literals;

namespace {

// Every request of the server is answered, so none of them waits on us.
std::optional<json> answer_server_request(const json& msg) {
  const auto& method = msg["method"];
  // The handshake announces the roots capability, so a server may ask for them; it gets a valid
  // but empty list.
  if (method == "roots/list") return json{{"roots", json::array()}};
  if (method == "ping") return json::object();
  return std::nullopt;
}

}  // namespace

McpServer::McpServer(std::string name, platform::Child child, std::chrono::milliseconds stop_grace)
    : name_(std::move(name)),
      peer_(std::move(child), platform::line_framing(), {answer_server_request, {}}, stop_grace) {}

// Dropping the last reference stops the process, which is how the early returns in
// connect_mcp_server clean up after a failed handshake.
McpServer::~McpServer() { stop(); }

Result<json> McpServer::request(std::string_view method, const json& params, const platform::CancelToken& token,
                                std::chrono::milliseconds limit) {
  using Kind = platform::RpcReply::Kind;
  // Checked before sending, so a server that has already ended gives the same message as one that
  // ends during the wait, and not a write error.
  if (peer_.ended(peer_.lock())) return fail("MCP server output closed before the reply");
  auto r = peer_.request(method, params, limit, token);
  switch (r.kind) {
    case Kind::reply:
      return std::move(r.message);
    case Kind::no_input:
      return fail("No stdin available");
    case Kind::send_failed:
      return fail("Write failed: " + r.error);
    case Kind::ended:
    case Kind::unanswered:
      return fail("MCP server output closed before the reply");
    case Kind::cancelled:
      return fail("Cancelled");
    case Kind::timed_out:
      // Leaves the switch for the timeout message below, the one outcome that needs the method and
      // the limit in its text.
      break;
  }
  return fail(fmt::format("No reply to {} within {} ms", method, limit.count()));
}

Status McpServer::notify(std::string_view method, const json& params) {
  auto sent = peer_.notify(method, params);
  if (sent.kind == platform::RpcSent::Kind::failed) return fail("Write failed: " + sent.error);
  return {};
}

void McpServer::close_input() { peer_.close_input(); }

void McpServer::stop() { peer_.stop(); }

namespace {

// Used for the log line alone; a missing serverInfo does not fail the connection.
std::string server_info(const json& reply) {
  if (reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
      reply["result"].contains("serverInfo"))
    return "Some(" + reply["result"]["serverInfo"].dump() + ")";
  return "None";
}

// Lenient by design of its checks: a reply without a tools array gives an empty list, and an entry
// without a string name is skipped while the rest are kept.
std::vector<McpTool> read_tools(const json& reply) {
  std::vector<McpTool> out;
  if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_object() ||
      !reply["result"].contains("tools") || !reply["result"]["tools"].is_array())
    return out;
  for (const auto& t : reply["result"]["tools"]) {
    if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
    McpTool tool;
    tool.name = t["name"].get<std::string>();
    if (t.contains("description") && t["description"].is_string()) tool.description = t["description"];
    if (t.contains("inputSchema")) tool.input_schema = t["inputSchema"];
    out.push_back(std::move(tool));
  }
  return out;
}

}  // namespace

// The order matters: initialize, then the initialized notification, then tools/list, since the
// protocol allows normal requests only after the first two. Cancelling the token ends either
// request with an error.
Result<std::shared_ptr<McpServer>> connect_mcp_server(const std::string& name, const mission::McpServerConfig& cfg,
                                                      const McpLimits& limits, const platform::CancelToken& token) {
  if (cfg.command.empty()) return fail("Empty command for MCP server");
  auto cmd = platform::Command::program(cfg.command);
  // A server sees the variables a stdio server needs and its own, never the app's keys.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Takes the part before the equals sign, so "PATH=/usr/bin" is compared as "PATH"; an entry
    // without one is compared whole.
    auto name = entry.substr(0, entry.find('='));
    if (std::find(kInheritedEnvironment.begin(), kInheritedEnvironment.end(), name) == kInheritedEnvironment.end())
      cmd.env_remove.emplace_back(name);
  }
  // Configured variables are added explicitly, since the filter above works only on what this
  // process inherited.
  for (const auto& [k, v] : cfg.environment) cmd.env.emplace_back(k, v);
  platform::SpawnOptions o;
  // What a server writes to its error stream is never read: the null device never fills.
  o.err = platform::Stdio::null;
  auto child = platform::spawn_process(cmd, o);
  if (!child) return fail(fmt::format("Failed to spawn MCP server '{}' ({}): {}", name, cfg.command[0], child.error()));
  if (!child->stdin_pipe()) return fail("Failed to get stdin");
  if (!child->stdout_pipe()) return fail("Failed to get stdout");
  auto server = std::make_shared<McpServer>(name, std::move(*child), limits.stop_grace);
  json init = {{"capabilities", {{"roots", {{"listChanged", true}}}}},
               {"clientInfo", {{"name", "Varnel"}, {"version", "1.0.0"}}},
               {"protocolVersion", "2024-11-05"}};
  // The limit applies to each request separately, so with a limit of 10 s the two handshake
  // requests may together wait up to about 20 s.
  auto reply = server->request("initialize", init, token, limits.handshake_request);
  if (!reply) return fail(reply.error());
  log::error("[MCP:{}] Initialized: {}", name, server_info(*reply));
  if (auto st = server->notify("notifications/initialized", json::object()); !st) return fail(st.error());
  auto list = server->request("tools/list", json::object(), token, limits.handshake_request);
  if (!list) return fail(list.error());
  // Filled before the server is handed out, so callers receive it with its tools already in place.
  server->tools = read_tools(*list);
  log::error("[MCP:{}] Discovered {} tools", name, server->tools.size());
  return server;
}

}  // namespace varnel::mcp
