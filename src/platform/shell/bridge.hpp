// Bridge: the loopback HTTP + WebSocket server through which the front end calls IPC
// commands (POST /ipc/<command>) and receives events (GET /events), guarded by a
// bearer token and Host/Origin checks. Owns its socket, I/O threads and bridge.json;
// start() and wait() belong to one thread (the main thread); request_exit() to any.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::platform::shell {

class WindowRegistry;

// Per argument key, the keys its object held more than once (second occurrences in
// text order); the parsed arguments keep only the last value of each.
using RepeatedKeys = std::map<std::string, std::vector<std::string>, std::less<>>;

// One IPC call as the bridge received it.
struct BridgeCall {
  std::string command;         // percent-decoded, otherwise as sent
  json args = json::object();  // the body's object (empty object for no body)
  bool raw_bytes = false;      // the body was not a JSON object
  std::string window = "main";
  RepeatedKeys repeated_keys;
};

// Parses a call's body (discarded when it is not JSON), noting the keys an argument's
// object repeats: a record argument refuses them, where the parsed value cannot show them.
json parse_call_args(std::string_view body, RepeatedKeys& repeated);
// Answers a call once, from any thread: a value, or the error text.
using BridgeReply = std::function<void(Result<ojson>)>;
// Returns false (reply untouched) when the command does not exist; the bridge then
// answers "Command {} not found". May run the command on the calling I/O thread.
using CommandHandler = std::function<bool(BridgeCall, BridgeReply)>;

// A request for a route the bridge does not answer itself (pages, local files, deep
// links); it has passed the token, Host and Origin checks.
struct RouteRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::string body;
};
struct RouteAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Nothing: the bridge answers 404. Runs on an I/O thread; must not block for long.
using RouteHandler = std::function<std::optional<RouteAnswer>(const RouteRequest&)>;

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: an ephemeral port
  unsigned io_threads = 4;
  std::size_t body_limit = 64u << 20;
  std::size_t header_limit = 64u << 10;
  // A connection whose request header has not fully arrived by then is closed; this
  // also ends a kept-alive connection that sits idle between requests.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Open connections (event sockets included). At the cap a new one takes the place of
  // the one that has waited longest for a request header; with none waiting, the new
  // one is closed at once.
  std::size_t max_connections = 512;
  std::size_t json_depth_limit = 512;    // IPC bodies nested deeper are refused unparsed
  std::size_t event_queue_limit = 4096;  // events waiting for one slow client
  std::filesystem::path info_dir;        // where bridge.json goes; empty: not written
  // A bridge.json whose port still takes connections belongs to a live process: leave it
  // in place and write none (a headless run beside a running app).
  bool keep_live_bridge_file = false;
  bool handle_signals = true;  // SIGINT/SIGTERM request exit 0
  RouteHandler routes;         // further routes, asked after the bridge's own
};

inline constexpr const char* kBridgeFile = "bridge.json";

// The body of an IPC reply as the bridge writes it: {"ok":value} or {"error":text}.
std::string reply_body(Result<ojson> r);
// That body in the pieces the bridge sends, `head`, `bytes`, then `tail`: a value of
// pre-written JSON text goes out from the bytes it was written into, not from a copy.
struct ReplyBody {
  std::string head;
  std::vector<std::uint8_t> bytes{};
  std::string_view tail{};
  std::size_t size() const { return head.size() + bytes.size() + tail.size(); }
};
ReplyBody reply_parts(Result<ojson> r);

// VR_BRIDGE_PORT: unset or empty gives 0; anything but a port number is an error.
Result<std::uint16_t> bridge_port_from_env();

class Bridge {
 public:
  Bridge(BridgeOptions opt, CommandHandler handler, EventBus& events, WindowRegistry& windows);
  ~Bridge();  // stops as wait() does
  Bridge(const Bridge&) = delete;

  // Listens on 127.0.0.1, starts the I/O threads, writes bridge.json.
  Status start();
  // Blocks until an exit is requested, then stops serving, removes bridge.json and
  // returns the exit code.
  int wait();
  void request_exit(int code);

  std::uint16_t port() const;
  const std::string& token() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace varnel::platform::shell
