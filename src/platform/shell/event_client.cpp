/*
 * Sends events to one WebSocket client, one message at a time. push() only counts and posts; the
 * queue and flags are touched on the socket's executor, so they need no lock. The accept handler
 * starts both loops, and a failed accept, read or write, or a backlog, leads to end().
 */
#include "platform/shell/event_client.hpp"

#include "platform/websocket_ops.hpp"

namespace varnel::platform::shell {

EventClient::EventClient(Bridge::Core& core, tcp::socket socket) : core_(core), ws_(std::move(socket)) {}

void EventClient::start(const http::request<http::string_body>& req) {
  // Registered before the handshake: events pushed meanwhile wait in the queue until open_ is set.
  core_.add_client(shared_from_this());
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  wsops::accept(ws_, req, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->end();
    self->open_ = true;
    self->write_next();
    self->read_loop();
  });
}

void EventClient::push(std::shared_ptr<const std::string> text) {
  // Counts messages posted, queued or being written: with a limit of 2, a third push while two are
  // unfinished ends the client.
  if (pending_.fetch_add(1) >= core_.opt.event_queue_limit) {
    // Too far behind: cut it off rather than drop events silently or hold the emitter.
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->end(); });
    return;
  }
  net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    if (self->ended_) return;
    self->queue_.push_back(std::move(text));
    self->write_next();
  });
}

void EventClient::write_next() {
  // Beast allows one outstanding write per stream, so the completion handler starts the next.
  if (!open_ || writing_ || ended_ || queue_.empty()) return;
  writing_ = true;
  ws_.text(true);
  wsops::write(ws_, net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (!self->queue_.empty()) self->queue_.pop_front();
    self->pending_.fetch_sub(1);
    if (ec) return self->end();
    self->write_next();
  });
}

void EventClient::read_loop() {
  // Nothing is expected from the client; reading keeps pings and the close handshake working.
  wsops::read(ws_, in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->end();
    self->in_.consume(self->in_.size());
    self->read_loop();
  });
}

void EventClient::end() {
  // Closing the socket fails the pending read and write, whose handlers call this again.
  if (ended_) return;
  ended_ = true;
  core_.remove_client(this);
  // A write in flight still reads the front message.
  queue_.erase(queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0), queue_.end());
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace varnel::platform::shell
