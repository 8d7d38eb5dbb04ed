/*
 * Connects the configured local servers, offers their tools to the model under names built from
 * "mcp_", the server name, "_" and the tool name, and sends a call by such a name back to its
 * server. start_mcp_servers fills the set and drops tools that cannot be offered; the schema
 * functions and tool_entries read what is left; a call runs through choose_server, the
 * connection's request and render_call_reply. They share the set, and some functions take its lock
 * while others need it held already, so a new caller has to know which kind it calls.
 */
#include "mcp/servers.hpp"

#include <algorithm>
#include <set>

#include "core/log.hpp"

namespace varnel::mcp {

using namespace std::chrono_literals;

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The ranges are spelled out so the answer does not depend on the locale; a byte of a multi-byte
  // UTF-8 character falls outside them and refuses the name.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

namespace {

// A name a provider refuses, or one a request would carry twice, fails every request
// of the mission: such a tool is left out, with its line.
void keep_offerable_tools(turn::McpConnection& server, std::set<std::string>& offered, const NameTaken& taken) {
  std::vector<McpTool> kept;
  for (auto& t : server.tools) {
    // The whole offered name is judged, not the tool's own. With a server called "files" the
    // prefix "mcp_files_" takes 10 of the 64 characters and leaves 54 for the tool.
    const std::string full = std::string(kToolPrefix) + server.name() + "_" + t.name;
    // `offered` spans the servers of one start-up, because different pairs can give one name:
    // server "a" with tool "b_c" and server "a_b" with tool "c" both become "mcp_a_b_c". The
    // server handled first keeps it. `taken` may be empty and is then not asked.
    const char* why = !valid_tool_name(full)                             ? "is not 1-64 characters of [A-Za-z0-9_-]"
                      : offered.contains(full) || (taken && taken(full)) ? "is already taken"
                                                                         : nullptr;
    if (why) {
      // As JSON texts, so a line feed in a name cannot split the line.
      auto quoted = [](const std::string& n) { return json(n).dump(-1, ' ', false, json::error_handler_t::replace); };
      log::error("[MCP:{}] Skipped tool {}: its name {} {}", server.name(), quoted(t.name), quoted(full), why);
      continue;
    }
    offered.insert(full);
    kept.push_back(std::move(t));
  }
  // The skipped tools leave the connection itself, so schemas, counts and choose_server agree on
  // what was announced.
  server.tools = std::move(kept);
}

}  // namespace

void start_mcp_servers(turn::McpServers& set, const mission::ProjectConfig& config, const McpLimits& limits,
                       const platform::CancelToken& token, const ServerApproval& approved, const NameTaken& taken) {
  std::lock_guard g(set.mu);
  // A set that already holds a server is left untouched, which keeps a second call from starting
  // the same processes again.
  if (!set.servers.empty()) return;
  std::set<std::string> offered;
  for (const auto& [name, cfg] : config.mcp) {
    if (!cfg.enabled) continue;
    // Approval is asked only for enabled servers and before anything is started, so a refused one
    // never gets a process.
    if (approved && !approved(name, cfg)) continue;
    if (cfg.type == "remote") {
      log::error("[MCP] Remote servers not yet supported: '{}'", name);
    } else if (cfg.type == "local") {
      auto server = connect_mcp_server(name, cfg, limits, token);
      if (!server) {
        log::error("[MCP] Failed to connect to '{}': {}", name, server.error());
        // One server's failure does not end the start-up; the remaining ones still get their turn.
        continue;
      }
      keep_offerable_tools(**server, offered, taken);
      log::error("[MCP] Connected to '{}': {} tools", name, (*server)->tools.size());
      set.servers[name] = std::move(*server);
    } else {
      log::error("[MCP] Unknown server type '{}' for '{}'", cfg.type, name);
    }
  }
  std::size_t tools = 0;
  for (const auto& [_, s] : set.servers) tools += s->tools.size();
  if (tools > 0) log::error("[MCP] {} servers connected, {} total tools available", set.servers.size(), tools);
}

std::vector<json> mcp_tool_schemas(const turn::McpServers& set) {
  std::vector<json> out;
  for (const auto& [name, server] : set.servers) {
    for (const auto& t : server->tools) {
      // A tool announced without a schema gets an object schema with no properties, so
      // `parameters` is an object schema for it too.
      json params =
          t.input_schema.is_null() ? json{{"properties", json::object()}, {"type", "object"}} : t.input_schema;
      out.push_back({{"function",
                      {{"description", "[MCP:" + name + "] " + t.description},
                       {"name", "mcp_" + name + "_" + t.name},
                       {"parameters", std::move(params)}}},
                     {"type", "function"}});
    }
  }
  return out;
}

void offer_mcp_tools(turn::McpServers& set, json& tools) {
  std::lock_guard g(set.mu);
  auto schemas = mcp_tool_schemas(set);
  if (schemas.empty()) return;
  log::error("[MCP] Injecting {} MCP tools into agent tool list", schemas.size());
  // Checked before push_back, which throws on a JSON value that is neither an array nor null.
  if (!tools.is_array()) return;
  for (auto& s : schemas) tools.push_back(std::move(s));
}

// Server and tool names may both contain "_", so the split is found by trying each server's
// prefix. For "mcp_git_hub_x" the rest is "git_hub_x": "git_" leaves the tool "hub_x" and
// "git_hub_" leaves "x". If git announced "hub_x" it gets the call, otherwise the longer prefix
// wins, 8 characters against 4.
std::optional<Choice> choose_server(const turn::McpServers& set, std::string_view full_name) {
  if (!full_name.starts_with("mcp_")) return std::nullopt;
  std::string_view rest = full_name.substr(4);
  // An announced tool decides first; else the longest server name that fits, so that
  // "git_hub_x" reaches git_hub rather than git.
  std::optional<Choice> best;
  std::size_t best_len = 0;
  for (const auto& [name, server] : set.servers) {
    std::string prefix = name + "_";
    if (!rest.starts_with(prefix)) continue;
    std::string tool(rest.substr(prefix.size()));
    // At most one server can match here after start_mcp_servers, since it let each full name
    // through once; map order therefore does not matter.
    for (const auto& t : server->tools)
      if (t.name == tool) return Choice{server, tool};
    if (!best || prefix.size() > best_len) {
      best = Choice{server, tool};
      best_len = prefix.size();
    }
  }
  return best;
}

// Text items are joined with line feeds and other kinds are skipped: "a", an image, "b" gives
// "a\nb". A content array without text gives an empty text. A reply of another shape is returned
// whole as JSON.
protocol::ToolOutcome render_call_reply(const json& reply) {
  if (reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
      reply["result"].contains("content") && reply["result"]["content"].is_array()) {
    std::string text;
    bool first = true;
    for (const auto& item : reply["result"]["content"]) {
      if (!item.is_object() || !item.contains("type") || item["type"] != "text" || !item.contains("text") ||
          !item["text"].is_string())
        continue;
      if (!first) text += "\n";
      text += item["text"].get<std::string>();
      first = false;
    }
    const auto& r = reply["result"];
    if (r.contains("isError") && r["isError"] == true) return protocol::ToolOutcome::error(std::move(text));
    return protocol::ToolOutcome::success(std::move(text));
  }
  if (reply.is_object() && reply.contains("error")) return protocol::ToolOutcome::error(reply.dump());
  return protocol::ToolOutcome::success(reply.dump());
}

protocol::ToolOutcome call_mcp_tool(turn::McpServers& set, const std::string& name, const json& args,
                                    const platform::CancelToken& token) {
  auto choice = choose_server(set, name);
  if (!choice) return protocol::ToolOutcome::error("No MCP server found for tool: " + name);
  // No limit is passed, so the default applies and a slow tool is ended by the token rather than
  // by a timeout.
  auto reply = choice->server->request("tools/call", json{{"arguments", args}, {"name", choice->tool}}, token);
  if (!reply) {
    // A cancelled request also comes back as a failure; asking the token first keeps a cancel from
    // being reported as a tool error.
    if (token.cancelled()) return protocol::ToolOutcome::cancelled();
    return protocol::ToolOutcome::error(reply.error());
  }
  return render_call_reply(*reply);
}

protocol::ToolOutcome call_mcp_tool_locked(turn::McpServers& set, const std::string& name, const json& args,
                                           const platform::CancelToken& token) {
  std::unique_lock g(set.mu, std::try_to_lock);
  // The lock is waited for in short steps so a cancel is seen while another call holds it.
  while (!g.owns_lock()) {
    if (!platform::sleep_for(1ms, token)) return protocol::ToolOutcome::cancelled();
    g.try_lock();
  }
  // The guard lives until the call returns, which covers both the choice of the server and the
  // wait for its reply.
  return call_mcp_tool(set, name, args, token);
}

protocol::ToolOutcome route_tool_call(const std::string& name, const json& args, turn::McpServers& set,
                                      const platform::CancelToken& token, const BuiltinCall& builtin) {
  if (name.starts_with("mcp_")) return call_mcp_tool_locked(set, name, args, token);
  return builtin(name, args);
}

protocol::ToolEntry family_entry() {
  protocol::ToolEntry e;
  e.name = std::string(kToolPrefix);
  e.traits = tool_traits();
  return e;
}

protocol::ToolTraits tool_traits() {
  protocol::ToolTraits t;
  t.kind = protocol::ToolKind::Runtime;
  t.time_class = protocol::TimeClass::Other;
  t.mcp = true;
  return t;
}

namespace {

// The handler shares ownership of the set, so the connections stay alive as long as an entry can
// be called. `set` must not be null, as it is dereferenced without a check.
protocol::ToolHandler call_handler(std::shared_ptr<turn::McpServers> set) {
  return [set = std::move(set)](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
    auto o = call_mcp_tool_locked(*set, call.name, call.args, ctx.cancel ? *ctx.cancel : platform::current_token());
    // The model reads a failed call as every tool's failure reads.
    if (o.status == protocol::ToolStatus::Error) o.text = "Error: " + o.text;
    return o;
  };
}

}  // namespace

protocol::ToolEntry run_family_entry(std::shared_ptr<turn::McpServers> set) {
  auto e = family_entry();
  e.handler = call_handler(std::move(set));
  return e;
}

std::vector<protocol::ToolEntry> tool_entries(const std::shared_ptr<turn::McpServers>& set) {
  std::vector<protocol::ToolEntry> out;
  if (!set) return out;
  std::vector<json> schemas;
  {
    std::lock_guard g(set->mu);
    // Schemas are copied under the lock, and the entries are built after its release. The handlers
    // take the lock themselves when called.
    schemas = mcp_tool_schemas(*set);
  }
  for (auto& s : schemas) {
    protocol::ToolEntry e;
    // The name is read before the next line moves the schema away.
    e.name = s["function"]["name"].get<std::string>();
    e.schema = std::move(s);
    e.traits = tool_traits();
    e.handler = call_handler(set);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<pid_t> server_pids(turn::McpServers& set) {
  // Waits for a running call to finish, since that call holds the same lock.
  std::lock_guard g(set.mu);
  std::vector<pid_t> out;
  out.reserve(set.servers.size());
  for (const auto& [_, s] : set.servers) out.push_back(s->pid());
  return out;
}

}  // namespace varnel::mcp
