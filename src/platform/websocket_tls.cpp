// The WebSocket client's session over TLS, apart from the plain one (websocket_session.hpp).
#include "platform/websocket_session.hpp"

namespace varnel::platform {

std::unique_ptr<WsClient::Impl> wsc::tls_session() {
  return std::make_unique<WsSession<beast::ssl_stream<beast::tcp_stream>>>();
}

}  // namespace varnel::platform
