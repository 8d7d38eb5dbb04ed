// The WebSocket client's session over TLS (websocket_session.hpp): its connect here, the
// rest in websocket_tls_io.cpp.
#include "platform/websocket_session.hpp"

namespace varnel::platform::wsc {

extern template WsFrame WsSession<TlsStream>::read(std::chrono::milliseconds, const CancelToken&);
extern template Status WsSession<TlsStream>::write(bool, std::string_view, std::chrono::milliseconds,
                                                   const CancelToken&);
extern template void WsSession<TlsStream>::close(std::chrono::milliseconds);

std::unique_ptr<WsClient::Impl> tls_session() { return std::make_unique<WsSession<TlsStream>>(); }

}  // namespace varnel::platform::wsc
