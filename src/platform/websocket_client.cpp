/*
 * Picks the session for an address's scheme and forms the exception boundary around it. A session
 * may throw; connect, read, ping and send_text turn a standard exception into their return value,
 * while close drops it. A client exists only after connect has succeeded, and its later calls go
 * straight to the session it owns, which holds the connection's state between them.
 */
#include "platform/websocket_client.hpp"

#include "platform/loaded_module.hpp"
#include "platform/websocket_session.hpp"

namespace varnel::platform {

namespace {

const wsc::TokenCalls kCalls{
    .cancelled = [](const CancelToken& t) { return t.cancelled(); },
    .on_cancel_if_live = [](const CancelToken& t,
                            std::function<void()> fn) { return t.on_cancel_if_live(std::move(fn)); },
};

Result<std::unique_ptr<WsClient::Impl>> session(std::string_view scheme) {
  if (scheme == "ws") return std::make_unique<wsc::WsSession<wsc::beast::tcp_stream>>(kCalls);
  // Asked for only on the wss path, so a module that fails to load leaves ws connections working.
  auto tls = loaded_module<wsc::TlsWsTable>("tls_ws");
  if (!tls) return fail("TLS support cannot be loaded: " + tls.error());
  return (*tls)->session(kCalls);
}

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::connect(std::string_view url, const WsConnectOptions& options,
                                                    const CancelToken& token) {
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss")) return fail("Invalid WebSocket address");
  std::unique_ptr<Impl> impl;
  try {
    // Until the upgrade is done the session belongs to this local pointer, so a failure on the way
    // destroys it together with its socket.
    VR_TRY(made, session(parts->scheme));
    impl = std::move(made);
    VR_CHECK(impl->connect(*parts, options, token));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsFrame WsClient::read(std::chrono::milliseconds limit, const CancelToken& token) {
  try {
    return impl_->read(limit, token);
  } catch (const std::exception& e) {
    return {WsFrame::Error, e.what()};
  }
}

Status WsClient::ping(std::string_view payload, std::chrono::milliseconds limit, const CancelToken& token) {
  try {
    return impl_->write(true, payload, limit, token);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Status WsClient::send_text(std::string_view text, std::chrono::milliseconds limit, const CancelToken& token) {
  try {
    // False selects a text message: 40000 bytes go out as pieces of 16384, 16384 and 7232, each
    // with the whole limit; an empty text still sends one final frame.
    return impl_->write(false, text, limit, token);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void WsClient::close(std::chrono::milliseconds limit) {
  try {
    impl_->close(limit);
  } catch (const std::exception&) {
    // The socket goes either way; nothing waits on the handshake.
  }
}

}  // namespace varnel::platform
