/*
 * Starts Beast operations and returns without waiting; the outcome reaches the handler once the
 * stream's io_context is run. Nothing here owns or copies the streams and buffers passed by
 * reference, so the caller keeps them alive until the handler has run.
 */
#include "platform/websocket_ops.hpp"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace varnel::platform::wsops {

void read_request(beast::tcp_stream& s, beast::flat_buffer& buffer, Request& req, Moved done) {
  beast::http::async_read(s, buffer, req, std::move(done));
}

// The response is serialised from the caller's object while the write proceeds, so it must outlive
// the operation.
void write_response(beast::tcp_stream& s, const Response& res, Moved done) {
  beast::http::async_write(s, res, std::move(done));
}

void accept(Stream& ws, const Request& req, Done done) { ws.async_accept(req, std::move(done)); }

void handshake(Stream& ws, beast::string_view host, beast::string_view target, Done done) {
  ws.async_handshake(host, target, std::move(done));
}

void read(Stream& ws, beast::flat_buffer& buffer, Moved done) { ws.async_read(buffer, std::move(done)); }

void read_some(Stream& ws, beast::flat_buffer& buffer, std::size_t limit, Moved done) {
  ws.async_read_some(buffer, limit, std::move(done));
}

void write(Stream& ws, boost::asio::const_buffer data, Moved done) { ws.async_write(data, std::move(done)); }

// With `fin` false the message stays open and the next call continues it; the bytes behind `data`
// must stay valid until `done` runs.
void write_some(Stream& ws, bool fin, boost::asio::const_buffer data, Moved done) {
  ws.async_write_some(fin, data, std::move(done));
}

void ping(Stream& ws, const beast::websocket::ping_data& payload, Done done) {
  ws.async_ping(payload, std::move(done));
}

void close(Stream& ws, beast::websocket::close_code code, Done done) { ws.async_close(code, std::move(done)); }

}  // namespace varnel::platform::wsops
