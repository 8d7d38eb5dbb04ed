// The MCP servers of a turn, as the turn holds them: a lock and the servers by name. Only
// the MCP subsystem (src/mcp) starts servers and fills a set; the rest of a turn passes
// the set along.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace varnel::turn {

struct McpTool {
  std::string name;
  std::string description;
  json input_schema;  // null when the server gave none
};

// A live MCP server.
class McpConnection {
 public:
  virtual ~McpConnection() = default;
  virtual const std::string& name() const = 0;
  virtual pid_t pid() const = 0;
  // Sends one request and waits for the reply object (with `result` or `error`), until
  // `limit` passes or the token is cancelled; a late reply is dropped.
  virtual Result<json> request(std::string_view method, const json& params, const platform::CancelToken& token,
                               std::chrono::milliseconds limit = std::chrono::milliseconds::max()) = 0;
  // Closes the server's input ahead of its end, so that the wait for it to leave begins.
  virtual void close_input() {}

  std::vector<McpTool> tools;  // the tools it announced that may be offered
};

struct McpServers {
  McpServers() = default;
  McpServers(const McpServers&) = delete;
  McpServers& operator=(const McpServers&) = delete;
  // The servers end together: every input is closed before the first is waited for.
  ~McpServers() { close_inputs(); }
  // Starts the servers' way out while their owner finishes other work; no request may follow.
  void close_inputs() {
    for (auto& [_, s] : servers) s->close_input();
  }

  std::mutex mu;  // held across a request to a server
  std::map<std::string, std::shared_ptr<McpConnection>> servers;
};

}  // namespace varnel::turn
