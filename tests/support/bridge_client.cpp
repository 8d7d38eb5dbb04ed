/*
 * Two blocking loopback clients for tests: http_request() makes one HTTP/1.1 exchange on a fresh
 * connection, and EventSocket keeps a WebSocket to /events open, from which next() takes one
 * message at a time. Both add the bearer token unless the caller supplies an Authorization header,
 * and an empty header value means that the header is not sent.
 */
#include "app/bridge_client.hpp"

#include <sys/socket.h>

#include <utility>  // before Asio: this version's awaitable.hpp uses std::exchange unincluded

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace varnel::testing {

namespace bnet = boost::asio;
namespace bbeast = boost::beast;
namespace bhttp = bbeast::http;
namespace bws = bbeast::websocket;

HttpReply http_request(std::uint16_t port, const std::string& token, HttpVerb verb, const std::string& target,
                       const std::string& body, std::map<std::string, std::string> headers) {
  bnet::io_context io;
  bbeast::tcp_stream s(io);
  bbeast::error_code ec;
  s.connect(bnet::ip::tcp::endpoint(bnet::ip::make_address_v4("127.0.0.1"), port), ec);
  // Status 0 marks a failed connect or read, with the error text as the body; a failed write
  // throws instead.
  if (ec) return {0, ec.message(), {}};
  bhttp::request<bhttp::string_body> req(verb == HttpVerb::Get ? bhttp::verb::get : bhttp::verb::post, target, 11);
  headers.try_emplace("Host", "127.0.0.1:" + std::to_string(port));
  // try_emplace keeps an entry the caller made, so {"Authorization", ""} holds the token back and
  // the loop below skips it.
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

struct EventSocket::Impl {
  // Declared before the stream, which is built on it and must be destroyed first.
  bnet::io_context io;
  bws::stream<bbeast::tcp_stream, false> ws{io};  // no permessage-deflate: its code stays out
};

EventSocket::EventSocket(std::uint16_t port, const std::string& token, std::map<std::string, std::string> headers)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  bbeast::get_lowest_layer(ws).connect(bnet::ip::tcp::endpoint(bnet::ip::make_address_v4("127.0.0.1"), port));
  headers.try_emplace("Authorization", "Bearer " + token);
  // Runs on the finished upgrade request, so an empty value can also remove a field that Beast has
  // set itself, such as Host.
  ws.set_option(bws::stream_base::decorator([headers](bws::request_type& r) {
    for (auto& [k, v] : headers)
      if (v.empty())
        r.erase(k);
      else
        r.set(k, v);
  }));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/events");
}

EventSocket::~EventSocket() = default;

// Shuts the connection down without closing the descriptor: a next() blocked on another thread
// gets an error and returns nullopt.
void EventSocket::interrupt() { ::shutdown(bbeast::get_lowest_layer(impl_->ws).socket().native_handle(), SHUT_RDWR); }

std::optional<std::string> EventSocket::next() {
  bbeast::flat_buffer buf;
  bbeast::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) return std::nullopt;
  return bbeast::buffers_to_string(buf.data());
}

}  // namespace varnel::testing
