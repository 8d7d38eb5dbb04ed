// WsClient: one outgoing WebSocket connection (ws, or wss through OpenSSL with the
// system's CA store and the host's name checked), driven on the caller's thread. Every
// wait has a limit and watches a cancellation token. A read that runs out of time stays
// pending, so no frame is lost between a time-out and the next read; Pings from the peer
// are answered with Pongs while a read is pending. Failure texts never hold the address
// (its query may carry a credential).
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace varnel::platform {

struct WsConnectOptions {
  // TCP connect, TLS and the upgrade together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  HttpHeaders headers;  // added to the upgrade request
};

struct WsFrame {
  enum Kind { Text, Binary, Closed, Timeout, Cancelled, Error } kind = Closed;
  std::string data;  // Text, Binary: the message; Error: the description
};

class WsClient {
 public:
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  static Result<std::unique_ptr<WsClient>> connect(std::string_view url, const WsConnectOptions& options = {},
                                                   const CancelToken& token = current_token());
  // The next text or binary message, or why none came within `limit`.
  WsFrame read(std::chrono::milliseconds limit, const CancelToken& token = current_token());
  Status ping(std::string_view payload = {}, std::chrono::milliseconds limit = std::chrono::seconds(10),
              const CancelToken& token = current_token());
  // `limit` bounds a stall, not the whole send: it fails once a piece of the message
  // (16 KiB) could not move for that long.
  Status send_text(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10),
                   const CancelToken& token = current_token());
  // A close handshake within `limit`, then the socket goes.
  void close(std::chrono::milliseconds limit = std::chrono::seconds(2));

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::platform
