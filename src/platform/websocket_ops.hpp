// Beast's WebSocket operations over a plain TCP stream, with type-erased completion
// handlers: Beast's composed operations are then compiled once, in websocket_ops.cpp, for
// every user (the bridge's event socket, the ws client, the test servers) instead of once per handler
// type in each user's unit, where they were the costliest part of the build. Each call is
// the Beast operation of the same name, with its semantics.
#pragma once
// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <functional>

namespace varnel::platform::wsops {

namespace beast = boost::beast;
// Never offers permessage-deflate, so the stream leaves that code out.
using Stream = beast::websocket::stream<beast::tcp_stream, false>;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;
using Done = std::function<void(beast::error_code)>;
using Moved = std::function<void(beast::error_code, std::size_t)>;

// A server's upgrade request read off the socket, and a refusal written back on it.
void read_request(beast::tcp_stream& s, beast::flat_buffer& buffer, Request& req, Moved done);
void write_response(beast::tcp_stream& s, const Response& res, Moved done);

void accept(Stream& ws, const Request& req, Done done);
void handshake(Stream& ws, beast::string_view host, beast::string_view target, Done done);
void read(Stream& ws, beast::flat_buffer& buffer, Moved done);
void read_some(Stream& ws, beast::flat_buffer& buffer, std::size_t limit, Moved done);
void write(Stream& ws, boost::asio::const_buffer data, Moved done);
void write_some(Stream& ws, bool fin, boost::asio::const_buffer data, Moved done);
void ping(Stream& ws, const beast::websocket::ping_data& payload, Done done);
void close(Stream& ws, beast::websocket::close_code code, Done done);

}  // namespace varnel::platform::wsops
