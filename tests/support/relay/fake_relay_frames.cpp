/*
 * Moves a connection's frames in both directions as chained asynchronous calls. Each finished
 * message goes from read() through on_read() into the owner's shared lists and back to read(),
 * until an error leads to drop(). Outgoing frames wait in `out` and leave one at a time through
 * write_next(). Handlers hold a shared_ptr to the connection, so it outlives its removal from the
 * owner's list.
 */
#include "support/relay/fake_relay_conn.hpp"

#include <algorithm>

namespace varnel::testing::relay_fake {

void Conn::read() {
  std::optional<std::size_t> rate;
  {
    std::lock_guard lk(owner.mu);
    rate = owner.read_rate;
  }
  auto self = shared_from_this();
  if (!rate) {
    wsops::read(ws, buffer, [self](rbeast::error_code ec, std::size_t) { self->on_read(ec); });
    return;
  }
  // One tick's share of the rate, then a pause; a stalled reader only waits.
  read_share(*rate / 100);
}

void Conn::read_share(std::size_t left) {
  auto self = shared_from_this();
  // The share is used up. After the pause read() takes the rate afresh, while `buffer` keeps the
  // part of the message already read.
  if (left == 0) {
    pace.expires_after(kTick);
    pace.async_wait([self](rbeast::error_code ec) {
      if (!ec && !self->closed) self->read();
    });
    return;
  }
  wsops::read_some(ws, buffer, left, [self, left](rbeast::error_code ec, std::size_t n) {
    if (ec || self->ws.is_message_done()) return self->on_read(ec);
    self->read_share(left - std::min(left, n));
  });
}

void Conn::on_read(rbeast::error_code ec) {
  auto self = shared_from_this();
  {
    if (ec) {
      self->buffer.consume(self->buffer.size());
      self->drop();
      return;
    }
    std::string data = rbeast::buffers_to_string(self->buffer.data());
    self->buffer.consume(self->buffer.size());
    bool text = self->ws.got_text();
    bool close_now = false;
    {
      std::lock_guard lk(self->owner.mu);
      if (!self->greeted) {
        self->greeted = true;
        if (text && data == kDesktopHello)
          ++self->owner.hellos;
        else
          self->owner.hello_faults.push_back(data);
        // Only noted under the lock; the close is queued after it is released. Binary messages
        // after the first frame are dropped.
        close_now = self->owner.close_after_hello;
      } else if (text) {
        self->owner.inbox.push_back(data);
        self->owner.all_received.push_back(data);
      }
      self->owner.notify();
    }
    if (close_now) self->send('c', {});
    self->read();
  }
}

void Conn::drop() {
  std::lock_guard lk(owner.mu);
  closed = true;
  std::erase(owner.open, shared_from_this());
  owner.notify();
}

void Conn::send(char kind, std::string data) {
  out.emplace_back(kind, std::move(data));
  if (!writing) write_next();
}

void Conn::write_next() {
  if (out.empty() || closed) {
    writing = false;
    return;
  }
  writing = true;
  auto self = shared_from_this();
  // These references stay valid while send() appends to the deque, and the entry is popped only on
  // completion, so the buffer outlives the write.
  auto& [kind, data] = out.front();
  auto next = [self](rbeast::error_code ec, auto&&...) {
    self->out.pop_front();
    if (ec) {
      self->writing = false;
      return;
    }
    self->write_next();
  };
  if (kind == 'c') {
    wsops::close(ws, rws::close_code::normal, [self](rbeast::error_code) {
      // Frames queued behind a close are discarded.
      self->out.clear();
      self->writing = false;
    });
  } else if (kind == 'p') {
    wsops::ping(ws, {}, [next](rbeast::error_code ec) { next(ec); });
  } else {
    ws.text(kind == 't');
    wsops::write(ws, rnet::buffer(data), [next](rbeast::error_code ec, std::size_t) { next(ec); });
  }
}

}  // namespace varnel::testing::relay_fake
