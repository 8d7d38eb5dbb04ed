// The TLS session's reads, writes and close, apart from its connect (tls_ws.cpp).
#include "platform/loaded/tls_layer.hpp"

namespace varnel::platform::wsc {

template WsFrame WsSession<TlsStream>::read(std::chrono::milliseconds, const CancelToken&);
template Status WsSession<TlsStream>::write(bool, std::string_view, std::chrono::milliseconds, const CancelToken&);
template void WsSession<TlsStream>::close(std::chrono::milliseconds);

}  // namespace varnel::platform::wsc
