// Private to platform/shell: one WebSocket client of GET /events. Events queue here in
// emission order; a client that falls more than the queue bound behind is cut off so
// emitters never wait for it. Lives on its strand; push() is safe from any thread.
#pragma once
#include "platform/shell/bridge_core.hpp"

namespace varnel::platform::shell {

class EventClient : public std::enable_shared_from_this<EventClient> {
 public:
  EventClient(Bridge::Core& core, tcp::socket socket);
  // Registers with the core and completes the handshake; events emitted from here on
  // are delivered.
  void start(const http::request<http::string_body>& req);
  void push(std::shared_ptr<const std::string> text);

  ConnectionLease lease;  // counts this socket against the bridge's connection cap

 private:
  void write_next();
  void read_loop();
  void end();

  Bridge::Core& core_;
  websocket::stream<beast::tcp_stream, false> ws_;  // no permessage-deflate: its code stays out
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::atomic<std::size_t> pending_{0};
  bool open_ = false;
  bool writing_ = false;
  bool ended_ = false;
};

}  // namespace varnel::platform::shell
