// The TLS layer of the WebSocket client's session (websocket_session.hpp), built only into
// libvarnel_tls_ws.so: OpenSSL with the system's CA store, the host's name sent and checked.
#pragma once
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/websocket_session.hpp"

namespace varnel::platform::wsc {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <>
struct Layer<TlsStream> {
  struct State {
    std::optional<net::ssl::context> tls;
  };
  static void open(std::optional<websocket::stream<TlsStream, false>>& ws, net::io_context& io, State& s) {
    s.tls.emplace(net::ssl::context::tls_client);
    s.tls->set_default_verify_paths();
    s.tls->set_verify_mode(net::ssl::verify_peer);
    ws.emplace(io, *s.tls);
  }
  template <class Session>
  static Status secure(Session& session, const UrlParts& url, Clock::time_point deadline, const CancelToken& token) {
    auto& stream = session.ws->next_layer();
    if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
      return fail("TLS: the server name could not be set");
    stream.set_verify_callback(net::ssl::host_name_verification(url.host));
    std::optional<error_code> step;
    stream.async_handshake(net::ssl::stream_base::client, [&](error_code ec) { step = ec; });
    return session.await(step, deadline, token);
  }
};

}  // namespace varnel::platform::wsc
