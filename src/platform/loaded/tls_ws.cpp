// libvarnel_tls_ws.so: the WebSocket client's session over TLS. Its connect compiles here,
// its reads, writes and close in tls_ws_io.cpp: together they made the build's costliest unit.
#include "platform/loaded/tls_layer.hpp"
#include "platform/module_api.hpp"

namespace varnel::platform::wsc {

extern template WsFrame WsSession<TlsStream>::read(std::chrono::milliseconds, const CancelToken&);
extern template Status WsSession<TlsStream>::write(bool, std::string_view, std::chrono::milliseconds,
                                                   const CancelToken&);
extern template void WsSession<TlsStream>::close(std::chrono::milliseconds);

namespace {

std::unique_ptr<WsClient::Impl> session(const TokenCalls& calls) {
  return std::make_unique<WsSession<TlsStream>>(calls);
}

const TlsWsTable kTable{.session = session};

}  // namespace

}  // namespace varnel::platform::wsc

VARNEL_MODULE_API(varnel::platform::wsc::kTable)
