// What the fake WebSocket services (the companion's device socket, the relay) do with an
// upgrade before they accept it. `Conn` holds the fake's state as `owner` (mu, refuse,
// ping_count, notify()), its stream as `ws` and the request read as `upgrade`.
#pragma once
#include <memory>
#include <mutex>

#include "platform/websocket_ops.hpp"

namespace varnel::testing {

// While the fake is told to refuse, or when the request is no upgrade: 401 "unauthorized",
// then the connection shut. True when it was refused so.
template <class Conn>
bool refused_upgrade(const std::shared_ptr<Conn>& self) {
  namespace beast = boost::beast;
  bool refuse;
  {
    std::lock_guard lk(self->owner.mu);
    refuse = self->owner.refuse;
  }
  if (!refuse && beast::websocket::is_upgrade(self->upgrade)) return false;
  auto res = std::make_shared<platform::wsops::Response>(beast::http::status::unauthorized, 11);
  res->body() = "unauthorized";
  res->prepare_payload();
  platform::wsops::write_response(beast::get_lowest_layer(self->ws), *res, [self, res](beast::error_code, std::size_t) {
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  });
  return true;
}

// The client's pings, counted on the fake's state.
template <class Conn>
void count_pings(Conn& c) {
  namespace ws = boost::beast::websocket;
  c.ws.control_callback([&c](ws::frame_type kind, boost::beast::string_view) {
    if (kind != ws::frame_type::ping) return;
    std::lock_guard lk(c.owner.mu);
    ++c.owner.ping_count;
    c.owner.notify();
  });
}

}  // namespace varnel::testing
