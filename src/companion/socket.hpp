// The device websocket: one long-lived connection to the companion service over which
// it confirms the device, dispatches, updates and revokes tasks and pushes insights.
// Frames become inbox writes, task acknowledgements and events; the listener reports
// its own state as "tm-ws-status". One listener per process: a new start stops the one
// running and starts afresh with the configuration it reads then.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "companion/config.hpp"
#include "platform/runtime.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::companion {

// The listener's fixed waits; tests shorten them.
struct SocketTimeouts {
  std::chrono::milliseconds ping_after{std::chrono::seconds(45)};   // silence before a Ping
  std::chrono::milliseconds retry_after{std::chrono::seconds(15)};  // after a failure or a close
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
};

struct SocketDeps {
  std::shared_ptr<const store::DbState> db;
  std::shared_ptr<platform::EventBus> bus;
  platform::ServiceEndpoints endpoints;
  SocketTimeouts timeouts;
};

// The connection address; `masked` hides the key for the log.
std::string socket_url(const std::string& ws_url, const std::string& api_key, bool masked);
// Runs until `token` is cancelled, or ends at once when the link is not configured.
void run_tm_socket(const SocketDeps& deps, const platform::CancelToken& token);
// Handles one text frame as the listener does (for tests and benches).
void handle_socket_frame(const SocketDeps& deps, const TmConfig& config, const std::string& text, bool& welcomed);

// The one running listener, in managed state. Its tasks belong to the background
// group, so shutdown cancels and joins them.
class TmListener {
 public:
  ~TmListener();
  void restart(SocketDeps deps);
  void stop();

 private:
  std::mutex mu_;
  platform::TaskRef running_;
};

}  // namespace varnel::companion
