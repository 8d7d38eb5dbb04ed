// A small blocking loopback client for the bridge tests: one HTTP request per call, or
// a WebSocket on /events.
#pragma once
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <optional>
#include <string>

namespace varnel::testing {

namespace bnet = boost::asio;
namespace bbeast = boost::beast;
namespace bhttp = bbeast::http;
namespace bws = bbeast::websocket;

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Headers: Host and Authorization default to the bridge's own; a value of "" drops it.
inline HttpReply http_request(std::uint16_t port, const std::string& token, bhttp::verb verb, const std::string& target,
                              const std::string& body = "", std::map<std::string, std::string> headers = {}) {
  bnet::io_context io;
  bbeast::tcp_stream s(io);
  bbeast::error_code ec;
  s.connect(bnet::ip::tcp::endpoint(bnet::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return {0, ec.message(), {}};
  bhttp::request<bhttp::string_body> req(verb, target, 11);
  headers.try_emplace("Host", "127.0.0.1:" + std::to_string(port));
  headers.try_emplace("Authorization", "Bearer " + token);
  for (auto& [k, v] : headers)
    if (!v.empty()) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(s, req);
  bbeast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res, ec);
  if (ec) return {0, ec.message(), {}};
  HttpReply out{static_cast<int>(res.result_int()), res.body(), {}};
  for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  return out;
}

inline HttpReply post_ipc(std::uint16_t port, const std::string& token, const std::string& command,
                          const std::string& body = "{}") {
  return http_request(port, token, bhttp::verb::post, "/ipc/" + command, body);
}

class EventSocket {
 public:
  // Throws on a refused handshake.
  EventSocket(std::uint16_t port, const std::string& token, std::map<std::string, std::string> headers = {})
      : ws_(io_) {
    bbeast::get_lowest_layer(ws_).connect(bnet::ip::tcp::endpoint(bnet::ip::make_address_v4("127.0.0.1"), port));
    headers.try_emplace("Authorization", "Bearer " + token);
    ws_.set_option(bws::stream_base::decorator([headers](bws::request_type& r) {
      for (auto& [k, v] : headers)
        if (v.empty()) r.erase(k);
        else r.set(k, v);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/events");
  }
  // Ends a read blocked on another thread: the connection is shut down under it.
  void interrupt() { ::shutdown(bbeast::get_lowest_layer(ws_).socket().native_handle(), SHUT_RDWR); }
  // The next message, or nullopt when the server ended the connection.
  std::optional<std::string> next() {
    bbeast::flat_buffer buf;
    bbeast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return bbeast::buffers_to_string(buf.data());
  }

 private:
  bnet::io_context io_;
  bws::stream<bbeast::tcp_stream> ws_;
};

}  // namespace varnel::testing
