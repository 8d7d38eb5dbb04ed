// Private to platform: WsClient's session, a template over the stream below the
// WebSocket, plain or TLS. The plain session compiles in websocket_client.cpp, its
// WebSocket operations those of websocket_ops.cpp. The TLS one lives in a loaded module
// (loaded/tls_ws*.cpp, libvarnel_tls_ws.so), so that a process that never opens a wss
// connection maps neither the TLS nor the crypto library; this header therefore names
// nothing of TLS, and reaches the caller's token only through TokenCalls.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "platform/url_parts.hpp"
#include "platform/websocket_client.hpp"
#include "platform/websocket_ops.hpp"

namespace varnel::platform {

namespace wsc {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;
using Clock = std::chrono::steady_clock;
template <class Next>
constexpr bool kPlain = std::is_same_v<Next, beast::tcp_stream>;
}  // namespace wsc

namespace wsc {
// A token's calls, by pointer: code in a loaded module cannot call ours by name.
struct TokenCalls {
  bool (*cancelled)(const CancelToken&) = nullptr;
  std::shared_ptr<void> (*on_cancel_if_live)(const CancelToken&, std::function<void()>) = nullptr;
};
}  // namespace wsc

struct WsClient::Impl {
  using Clock = wsc::Clock;
  boost::asio::io_context io;
  wsc::TokenCalls calls;
  explicit Impl(const wsc::TokenCalls& c) : calls(c) {}
  virtual ~Impl() = default;

  bool cancelled(const CancelToken& token) const { return calls.cancelled(token); }

  // Runs the loop until `done()` holds, the deadline passes or the token (none: no
  // cancel) is cancelled; true when done.
  template <class Done>
  bool run_until(Done done, Clock::time_point deadline, const CancelToken* token) {
    if (done()) return true;
    std::shared_ptr<void> reg;
    if (token) {
      reg = calls.on_cancel_if_live(*token, [this] { io.stop(); });
      if (!reg) return false;
    }
    io.restart();
    while (!done() && !(token && cancelled(*token)) && !io.stopped()) {
      if (io.run_one_until(deadline) == 0 && Clock::now() >= deadline) break;
    }
    reg.reset();
    return done();
  }

  virtual Status connect(const UrlParts& url, const WsConnectOptions& options, const CancelToken& token) = 0;
  virtual WsFrame read(std::chrono::milliseconds limit, const CancelToken& token) = 0;
  virtual Status write(bool ping, std::string_view data, std::chrono::milliseconds limit, const CancelToken& token) = 0;
  virtual void close(std::chrono::milliseconds limit) = 0;
};

namespace wsc {

// How the stream below the WebSocket is made and, after the TCP connect, secured. The
// TLS layer is specialised in the module (loaded/tls_layer.hpp).
template <class Next>
struct Layer;

template <>
struct Layer<beast::tcp_stream> {
  struct State {};
  static void open(std::optional<websocket::stream<beast::tcp_stream, false>>& ws, net::io_context& io, State&) {
    ws.emplace(io);
  }
  template <class Session>
  static Status secure(Session&, const UrlParts&, Clock::time_point, const CancelToken&) {
    return {};
  }
};

template <class Next>
struct WsSession final : WsClient::Impl {
  // Before the stream, which may hold on to it.
  typename Layer<Next>::State layer;
  // Never offers permessage-deflate, so the stream leaves that code out.
  std::optional<websocket::stream<Next, false>> ws;
  beast::flat_buffer buffer;
  bool reading = false;
  std::optional<error_code> read_result;
  websocket::ping_data ping_payload;

  explicit WsSession(const TokenCalls& c) : WsClient::Impl(c) { Layer<Next>::open(ws, io, layer); }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*ws); }

  // Waits for an operation whose handler sets `slot`; on a time-out or cancel the
  // socket is closed so the operation ends, and the text says which.
  Status await(std::optional<error_code>& slot, Clock::time_point deadline, const CancelToken& token) {
    if (run_until([&] { return slot.has_value(); }, deadline, &token)) {
      if (*slot) return fail(slot->message());
      return {};
    }
    lowest().socket().close();
    return fail(cancelled(token) ? "Operation cancelled" : "Timed out");
  }

  Status connect(const UrlParts& url, const WsConnectOptions& options, const CancelToken& token) override;
  WsFrame read(std::chrono::milliseconds limit, const CancelToken& token) override;
  Status write(bool ping, std::string_view data, std::chrono::milliseconds limit, const CancelToken& token) override;
  void close(std::chrono::milliseconds limit) override;
};

template <class Next>
Status WsSession<Next>::connect(const UrlParts& url, const WsConnectOptions& options, const CancelToken& token) {
  const auto deadline = Clock::now() + options.connect_timeout;
  tcp::resolver resolver(io);
  std::optional<error_code> step;
  tcp::resolver::results_type found;
  resolver.async_resolve(url.host, url.port, [&](error_code ec, tcp::resolver::results_type r) {
    found = std::move(r);
    step = ec;
  });
  if (!run_until([&] { return step.has_value(); }, deadline, &token)) {
    resolver.cancel();
    return fail(cancelled(token) ? "Operation cancelled" : "Timed out");
  }
  if (*step) return fail(step->message());
  step.reset();
  lowest().expires_at(deadline);
  lowest().async_connect(found, [&](error_code ec, const tcp::endpoint&) { step = ec; });
  VR_CHECK(await(step, deadline, token));
  VR_CHECK(Layer<Next>::secure(*this, url, deadline, token));
  lowest().expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max(Clock::duration(std::chrono::milliseconds(1)), deadline - Clock::now()));
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  ws->set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& r) {
    for (const auto& h : headers) r.set(h.name, h.value);
  }));
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  const bool default_port = url.port == (kPlain<Next> ? "80" : "443");
  if (!default_port) host += ":" + url.port;
  step.reset();
  auto upgraded = [&](error_code ec) { step = ec; };
  if constexpr (kPlain<Next>)
    wsops::handshake(*ws, host, url.target, upgraded);
  else
    ws->async_handshake(host, url.target, upgraded);
  return await(step, deadline, token);
}

template <class Next>
WsFrame WsSession<Next>::read(std::chrono::milliseconds limit, const CancelToken& token) {
  if (!reading && !read_result) {
    reading = true;
    buffer.consume(buffer.size());
    auto got = [this](error_code ec, std::size_t) {
      reading = false;
      read_result = ec;
    };
    if constexpr (kPlain<Next>)
      wsops::read(*ws, buffer, got);
    else
      ws->async_read(buffer, got);
  }
  if (!run_until([&] { return read_result.has_value(); }, deadline_after(limit), &token))
    return {cancelled(token) ? WsFrame::Cancelled : WsFrame::Timeout, {}};
  error_code ec = *read_result;
  read_result.reset();
  if (ec == websocket::error::closed || ec == net::error::eof) return {WsFrame::Closed, {}};
  if (ec) return {WsFrame::Error, ec.message()};
  WsFrame f{ws->got_text() ? WsFrame::Text : WsFrame::Binary, beast::buffers_to_string(buffer.data())};
  buffer.consume(buffer.size());
  return f;
}

template <class Next>
Status WsSession<Next>::write(bool ping, std::string_view data, std::chrono::milliseconds limit,
                              const CancelToken& token) {
  std::optional<error_code> done;
  if (ping) {
    auto payload = data.substr(0, 125);
    ping_payload = websocket::ping_data(payload.data(), payload.size());
    auto sent = [&](error_code ec) { done = ec; };
    if constexpr (kPlain<Next>)
      wsops::ping(*ws, ping_payload, sent);
    else
      ws->async_ping(ping_payload, sent);
    return await(done, deadline_after(limit), token);
  }
  // The limit is on a stalled send, not a long one: a large message to a slow peer goes
  // out in pieces (continuation frames of the one message), each given the whole limit.
  constexpr std::size_t kPiece = 16 * 1024;
  ws->text(true);
  do {
    auto piece = data.substr(0, kPiece);
    data.remove_prefix(piece.size());
    done.reset();
    auto sent = [&](error_code ec, std::size_t) { done = ec; };
    if constexpr (kPlain<Next>)
      wsops::write_some(*ws, data.empty(), net::buffer(piece), sent);
    else
      ws->async_write_some(data.empty(), net::buffer(piece), sent);
    VR_CHECK(await(done, deadline_after(limit), token));
  } while (!data.empty());
  return {};
}

template <class Next>
void WsSession<Next>::close(std::chrono::milliseconds limit) {
  if (!ws->is_open()) return;
  std::optional<error_code> done;
  auto closed = [&](error_code ec) { done = ec; };
  if constexpr (kPlain<Next>)
    wsops::close(*ws, websocket::close_code::normal, closed);
  else
    ws->async_close(websocket::close_code::normal, closed);
  if (!run_until([&] { return done.has_value(); }, deadline_after(limit), nullptr)) lowest().socket().close();
}

// The table of libvarnel_tls_ws.so: the session over wss. It may throw, as a session does.
struct TlsWsTable {
  std::size_t size = sizeof(TlsWsTable);
  std::unique_ptr<WsClient::Impl> (*session)(const TokenCalls& calls) = nullptr;
};

}  // namespace wsc

}  // namespace varnel::platform
