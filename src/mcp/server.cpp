#include "mcp/server.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "platform/process_stop.hpp"

extern char** environ;

namespace varnel::mcp {

using namespace std::chrono_literals;

McpServer::McpServer(std::string name, platform::Child child, std::chrono::milliseconds stop_grace)
    : name_(std::move(name)), child_(std::move(child)), stop_grace_(stop_grace) {
  reader_ = std::thread([this] { read_loop(); });
}

McpServer::~McpServer() { stop(); }

Status McpServer::write_line(const std::string& line) {
  Status st;
  {
    std::lock_guard g(write_mu_);
    if (!child_.stdin_pipe()) return fail("No stdin available");
    st = child_.write_stdin(line, reader_token_);
    drain_outbox_locked();
  }
  bool queued;
  {
    std::lock_guard g(mu_);
    queued = !outbox_.empty();
  }
  if (queued) flush_outbox();
  if (!st) return fail("Write failed: " + st.error());
  return {};
}

Result<json> McpServer::request(std::string_view method, const json& params, const platform::CancelToken& token,
                                std::chrono::milliseconds limit) {
  const std::uint64_t id = next_id_.fetch_add(1);
  const std::string line = json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump() + "\n";
  {
    std::lock_guard g(mu_);
    if (ended_) return fail("MCP server output closed before the reply");
    pending_[id];
  }
  auto drop = [&] {
    std::lock_guard g(mu_);
    pending_.erase(id);
  };
  if (auto st = write_line(line); !st) {
    drop();
    return fail(st.error());
  }
  std::unique_lock lk(mu_);
  token.wait_for(lk, cv_, limit, [&] {
    auto it = pending_.find(id);
    return (it != pending_.end() && it->second) || ended_;
  });
  auto it = pending_.find(id);
  std::optional<json> reply = it != pending_.end() ? std::move(it->second) : std::nullopt;
  pending_.erase(id);
  if (reply) return std::move(*reply);
  if (ended_) return fail("MCP server output closed before the reply");
  if (token.cancelled()) return fail("Cancelled");
  return fail(fmt::format("No reply to {} within {} ms", method, limit.count()));
}

Status McpServer::notify(std::string_view method, const json& params) {
  if (!child_.stdin_pipe()) return {};
  return write_line(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump() + "\n");
}

void McpServer::read_loop() {
  const int fd = child_.stdout_pipe().get();
  std::string buf;
  buf.reserve(8192);
  std::size_t pos = 0;
  for (;;) {
    auto nl = buf.find('\n', pos);
    if (nl != std::string::npos) {
      std::string_view line(buf.data() + pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      handle_line(line);
      pos = nl + 1;
      continue;
    }
    buf.erase(0, pos);
    pos = 0;
    auto r = platform::read_some(fd, buf, std::chrono::hours(24), reader_token_);
    if (r == platform::ReadOutcome::data || r == platform::ReadOutcome::timed_out) continue;
    break;
  }
  std::lock_guard g(mu_);
  ended_ = true;
  cv_.notify_all();
}

void McpServer::handle_line(std::string_view line) {
  json msg = json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) return;
  if (msg.contains("method")) {
    // Every request of the server is answered, so none of them waits on us.
    const auto& method = msg["method"];
    json answer;
    if (method == "roots/list") answer = {{"id", msg["id"]}, {"jsonrpc", "2.0"}, {"result", {{"roots", json::array()}}}};
    else if (method == "ping") answer = {{"id", msg["id"]}, {"jsonrpc", "2.0"}, {"result", json::object()}};
    else
      answer = {{"error", {{"code", -32601}, {"message", "Method not found"}}}, {"id", msg["id"]}, {"jsonrpc", "2.0"}};
    queue_answer(answer.dump() + "\n");
    return;
  }
  const auto& id = msg["id"];
  if (!id.is_number_integer() || (!id.is_number_unsigned() && id.get<std::int64_t>() < 0)) return;
  std::lock_guard g(mu_);
  auto it = pending_.find(id.get<std::uint64_t>());
  if (it == pending_.end() || it->second) return;
  it->second = std::move(msg);
  cv_.notify_all();
}

// Answers are written from the reader thread, which must never wait behind a request
// write that is itself waiting for the server to read: a busy writer sends them for it.
void McpServer::queue_answer(std::string line) {
  {
    std::lock_guard g(mu_);
    outbox_.push_back(std::move(line));
  }
  flush_outbox();
}

void McpServer::flush_outbox() {
  std::unique_lock w(write_mu_, std::try_to_lock);
  if (w) drain_outbox_locked();
}

void McpServer::drain_outbox_locked() {
  for (;;) {
    std::vector<std::string> out;
    {
      std::lock_guard g(mu_);
      out.swap(outbox_);
    }
    if (out.empty() || !child_.stdin_pipe()) return;
    for (const auto& l : out) (void)child_.write_stdin(l, reader_token_, 5s);
  }
}

void McpServer::stop() {
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  platform::stop_served_child(child_, write_mu_, std::chrono::steady_clock::now() + stop_grace_, reader_token_,
                              reader_);
}

namespace {

std::string server_info(const json& reply) {
  if (reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
      reply["result"].contains("serverInfo"))
    return "Some(" + reply["result"]["serverInfo"].dump() + ")";
  return "None";
}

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

Result<std::shared_ptr<McpServer>> connect_mcp_server(const std::string& name, const mission::McpServerConfig& cfg,
                                                      const McpLimits& limits, const platform::CancelToken& token) {
  if (cfg.command.empty()) return fail("Empty command for MCP server");
  auto cmd = platform::Command::program(cfg.command);
  // A server sees the variables a stdio server needs and its own, never the app's keys.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (std::find(kInheritedEnvironment.begin(), kInheritedEnvironment.end(), name) == kInheritedEnvironment.end())
      cmd.env_remove.emplace_back(name);
  }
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
  auto reply = server->request("initialize", init, token, limits.handshake_request);
  if (!reply) return fail(reply.error());
  log::error("[MCP:{}] Initialized: {}", name, server_info(*reply));
  if (auto st = server->notify("notifications/initialized", json::object()); !st) return fail(st.error());
  auto list = server->request("tools/list", json::object(), token, limits.handshake_request);
  if (!list) return fail(list.error());
  server->tools = read_tools(*list);
  log::error("[MCP:{}] Discovered {} tools", name, server->tools.size());
  return server;
}

}  // namespace varnel::mcp
