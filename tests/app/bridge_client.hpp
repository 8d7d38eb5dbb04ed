// A small blocking loopback client for the bridge tests: one HTTP request per call, or
// a WebSocket on /events. Asio and Beast stay behind it (support/bridge_client.cpp), so
// the many tests that include it do not compile them.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace varnel::testing {

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

enum class HttpVerb { Get, Post };

// Headers: Host and Authorization default to the bridge's own; a value of "" drops it.
HttpReply http_request(std::uint16_t port, const std::string& token, HttpVerb verb, const std::string& target,
                       const std::string& body = "", std::map<std::string, std::string> headers = {});

inline HttpReply post_ipc(std::uint16_t port, const std::string& token, const std::string& command,
                          const std::string& body = "{}") {
  return http_request(port, token, HttpVerb::Post, "/ipc/" + command, body);
}

class EventSocket {
 public:
  // Throws on a refused handshake.
  EventSocket(std::uint16_t port, const std::string& token, std::map<std::string, std::string> headers = {});
  ~EventSocket();
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  // Ends a read blocked on another thread: the connection is shut down under it.
  void interrupt();
  // The next message, or nullopt when the server ended the connection.
  std::optional<std::string> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing
