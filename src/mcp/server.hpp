// McpServer: one running MCP server of a mission run. It owns the child process, the
// write end of its input, its announced tools and the one reader thread that hands each
// reply to the request waiting for it and answers the server's own requests. Requests
// may come from any thread; the destructor stops the process and joins the reader.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/client.hpp"
#include "mission/project_config.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace varnel::mcp {

struct McpTool {
  std::string name;
  std::string description;
  json input_schema;  // null when the server gave none
};

// What a server inherits of the app's environment; its configured `environment` comes on top.
inline constexpr std::array<std::string_view, 8> kInheritedEnvironment = {"HOME", "LOGNAME", "PATH", "SHELL",
                                                                         "TERM", "USER",    "LANG", "TMPDIR"};

struct McpLimits {
  std::chrono::milliseconds handshake_request{30'000};  // each request of the start-up
  std::chrono::milliseconds stop_grace{500};             // after the input closes, before SIGTERM
};

class McpServer : public llm::McpConnection {
 public:
  McpServer(std::string name, platform::Child child, std::chrono::milliseconds stop_grace);
  ~McpServer() override;

  const std::string& name() const { return name_; }
  pid_t pid() const { return child_.pid(); }
  std::vector<McpTool> tools;

  // Sends one request and waits for the reply object (with `result` or `error`), until
  // `limit` passes or the token is cancelled; the slot is gone either way, so a late
  // reply is dropped.
  Result<json> request(std::string_view method, const json& params, const platform::CancelToken& token,
                       std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  Status notify(std::string_view method, const json& params);
  void stop();

 private:
  void read_loop();
  void handle_line(std::string_view line);
  Status write_line(const std::string& line);
  void queue_answer(std::string line);
  void flush_outbox();
  void drain_outbox_locked();

  std::string name_;
  platform::Child child_;
  std::chrono::milliseconds stop_grace_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex write_mu_;
  platform::CancelToken reader_token_;

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::map<std::uint64_t, std::optional<json>> pending_;
  std::vector<std::string> outbox_;
  bool ended_ = false;
  bool stopped_ = false;
  std::thread reader_;
};

// Starts a "local" server and performs the handshake: initialize, the initialized
// notification, tools/list. Every failure is its text; a half-started server is stopped.
Result<std::shared_ptr<McpServer>> connect_mcp_server(const std::string& name, const mission::McpServerConfig& cfg,
                                                      const McpLimits& limits = {},
                                                      const platform::CancelToken& token = platform::current_token());

}  // namespace varnel::mcp
