// McpServer: one running MCP server of a mission run, a JSON-RPC peer over its pipes in
// newline-delimited messages that answers the server's own requests, with its announced
// tools. Requests may come from any thread; the destructor stops the process and joins
// the reader.
#pragma once
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mission/project_config.hpp"
#include "platform/process.hpp"
#include "platform/rpc_peer.hpp"
#include "platform/runtime.hpp"
#include "turn/mcp_servers.hpp"

namespace varnel::mcp {

using turn::McpTool;

// What a server inherits of the app's environment; its configured `environment` comes on top.
inline constexpr std::array<std::string_view, 8> kInheritedEnvironment = {"HOME", "LOGNAME", "PATH", "SHELL",
                                                                          "TERM", "USER",    "LANG", "TMPDIR"};

struct McpLimits {
  std::chrono::milliseconds handshake_request{30'000};  // each request of the start-up
  // After the input closes, before SIGTERM: servers that leave at end of input are gone by
  // then, and a mission never waits long on one that does not.
  std::chrono::milliseconds stop_grace{50};
};

class McpServer final : public turn::McpConnection {
 public:
  McpServer(std::string name, platform::Child child, std::chrono::milliseconds stop_grace);
  ~McpServer() override;

  const std::string& name() const override { return name_; }
  pid_t pid() const override { return peer_.pid(); }

  // Sends one request and waits for the reply object (with `result` or `error`), until
  // `limit` passes or the token is cancelled; the slot is gone either way, so a late
  // reply is dropped.
  Result<json> request(std::string_view method, const json& params, const platform::CancelToken& token,
                       std::chrono::milliseconds limit = std::chrono::milliseconds::max()) override;
  Status notify(std::string_view method, const json& params);
  void close_input() override;
  // Ends the server: the stop grace runs from close_input() when that came first.
  void stop();

 private:
  std::string name_;
  platform::RpcPeer peer_;
};

// Starts a "local" server and performs the handshake: initialize, the initialized
// notification, tools/list. Every failure is its text; a half-started server is stopped.
Result<std::shared_ptr<McpServer>> connect_mcp_server(const std::string& name, const mission::McpServerConfig& cfg,
                                                      const McpLimits& limits = {},
                                                      const platform::CancelToken& token = platform::current_token());

}  // namespace varnel::mcp
