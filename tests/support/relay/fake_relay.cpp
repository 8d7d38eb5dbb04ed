/*
 * Plays a WebSocket relay on loopback, with a single thread running the accept loop and the
 * connection handlers. Each accepted socket becomes a Conn that reads the upgrade request, may be
 * refused, and is otherwise recorded and listed as open before its reading starts. Calls from the
 * test thread that touch sockets are posted to the io thread, while settings, counters and
 * received texts are shared under one mutex. The wait functions sleep on a condition variable tied
 * to that mutex.
 */
#include "support/relay/fake_relay_conn.hpp"
#include "support/ws_upgrade.hpp"

namespace varnel::testing::relay_fake {

namespace {

std::string token_of(const std::string& query) {
  // The value is taken raw, up to the end: a token with "&" in it stays whole.
  auto at = query.find("token=");
  // Six is the length of "token=": in "v=1&token=ab&c" the match is at 4, so the result is "ab&c".
  // A query without it gives an empty string.
  return at == std::string::npos ? std::string() : query.substr(at + 6);
}

}  // namespace

void Conn::start() {
  // The handler's copy of self keeps the connection alive during the read, since it joins the open
  // list only after the upgrade succeeds.
  auto self = shared_from_this();
  wsops::read_request(rbeast::get_lowest_layer(ws), buffer, upgrade, [self](rbeast::error_code ec, std::size_t) {
    if (!ec) self->on_upgrade();
  });
}

void Conn::on_upgrade() {
  auto self = shared_from_this();
  std::string target(upgrade.target());
  if (refused_upgrade(self)) return;
  count_pings(*this);
  wsops::accept(ws, upgrade, [self, target](rbeast::error_code ec) {
    if (ec) return;
    {
      // All of this changes under one lock, so once wait_connections(n) succeeds, the nth query
      // and token can already be read.
      std::lock_guard lk(self->owner.mu);
      auto q = target.find('?');
      std::string query = q == std::string::npos ? "" : target.substr(q + 1);
      // An empty query is recorded too, which keeps queries and tokens at matching indexes, one
      // entry per accepted connection.
      self->owner.queries.push_back(query);
      self->owner.tokens.push_back(token_of(query));
      ++self->owner.accepted;
      self->owner.open.push_back(self);
      self->owner.notify();
    }
    // Empties the buffer the upgrade request was read through, so nothing from the handshake is
    // left in it when read() starts.
    self->buffer.consume(self->buffer.size());
    self->read();
  });
}

void FakeRelay::Impl::accept() {
  acceptor.async_accept([this](rbeast::error_code ec, rnet::ip::tcp::socket s) {
    // Closing the acceptor completes the pending accept with an error; returning without another
    // accept() ends the loop.
    if (ec) return;
    {
      std::lock_guard lk(mu);
      // Counted before the upgrade is read, so refused connections are attempts as well.
      attempt_times.push_back(Clock::now());
      notify();
    }
    {
      std::lock_guard lk(mu);
      // A small receive buffer, so a slow reader holds the desktop's send back.
      if (read_rate) s.set_option(rnet::socket_base::receive_buffer_size(64 * 1024), ec);
    }
    // start() calls shared_from_this(), which needs the object to be owned by a shared_ptr
    // already.
    std::make_shared<Conn>(*this, std::move(s))->start();
    accept();
  });
}

FakeRelay::FakeRelay() : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  // Port 0 lets the kernel choose a free port, which is read back after binding.
  rnet::ip::tcp::endpoint ep(rnet::ip::make_address_v4("127.0.0.1"), 0);
  i.acceptor.open(ep.protocol());
  i.acceptor.set_option(rnet::socket_base::reuse_address(true));
  i.acceptor.bind(ep);
  i.acceptor.listen();
  i.port = i.acceptor.local_endpoint().port();
  // The first accept is pending before the thread starts, because run() returns when the context
  // has no work.
  i.accept();
  i.thread = std::thread([&i] { i.io.run(); });
}

namespace {
// Runs on the io thread, as both callers post it. The list is taken out under the lock and the
// sockets are closed after it is released.
void close_all(FakeRelay::Impl& i) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(i.mu);
    conns = i.open;
    i.open.clear();
    i.notify();
  }
  for (auto& c : conns) {
    rbeast::error_code ec;
    // The error is ignored because the peer may already have gone; no WebSocket close frame is
    // sent on this path.
    rbeast::get_lowest_layer(c->ws).socket().shutdown(rnet::ip::tcp::socket::shutdown_both, ec);
    rbeast::get_lowest_layer(c->ws).close();
  }
}
// Posts the send so that it happens on the io thread. The receivers are the connections open when
// the job runs, not when it was posted, and the copied list lets send() run without mu held.
void post_to_all(FakeRelay::Impl& i, char kind, std::string data) {
  rnet::post(i.io, [&i, kind, data = std::move(data)] {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lk(i.mu);
      conns = i.open;
    }
    for (auto& c : conns) c->send(kind, data);
  });
}
}  // namespace

FakeRelay::~FakeRelay() {
  auto& i = *impl_;
  rnet::post(i.io, [&i] {
    rbeast::error_code ec;
    i.acceptor.close(ec);
    close_all(i);
  });
  // Lets the posted job run before the loop stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  i.io.stop();
  // The handlers refer to Impl, so the thread must have ended before impl_ is destroyed.
  i.thread.join();
}

std::string FakeRelay::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/relay/p2p"; }
std::uint16_t FakeRelay::port() const { return impl_->port; }

void FakeRelay::set_refuse(bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->refuse = refuse;
}
void FakeRelay::set_close_after_hello(bool close) {
  std::lock_guard lk(impl_->mu);
  impl_->close_after_hello = close;
}
// The receive buffer is shrunk only at accept, so a rate set later leaves the buffers of existing
// connections as they are.
void FakeRelay::set_read_rate(std::size_t bytes_per_second) {
  std::lock_guard lk(impl_->mu);
  impl_->read_rate = bytes_per_second;
}
// Returns only after the acceptor is closed, leaving open connections alone. Calling it from the
// io thread would deadlock, as the job it waits for could not run.
void FakeRelay::stop_listening() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  rnet::post(impl_->io, [&] {
    rbeast::error_code ec;
    impl_->acceptor.close(ec);
    // Held through notify_all(), so the waiting caller cannot return and destroy these local
    // variables while they are still in use.
    std::lock_guard lk(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return done; });
}
void FakeRelay::close_connections() { post_to_all(*impl_, 'c', {}); }
// Cuts the TCP sockets, whereas close_connections() goes through each connection's send().
void FakeRelay::drop_connections() {
  rnet::post(impl_->io, [i = impl_.get()] { close_all(*i); });
}
void FakeRelay::send(const json& frame) { post_to_all(*impl_, 't', frame.dump()); }
void FakeRelay::send_text(const std::string& text) { post_to_all(*impl_, 't', text); }
void FakeRelay::send_binary(const std::string& bytes) { post_to_all(*impl_, 'b', bytes); }
void FakeRelay::ping() { post_to_all(*impl_, 'p', {}); }

std::size_t FakeRelay::attempts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->attempt_times.size();
}
std::vector<Clock::time_point> FakeRelay::attempt_times() const {
  std::lock_guard lk(impl_->mu);
  return impl_->attempt_times;
}
// Counts completed upgrades, whereas attempts() counts accepted TCP connections.
std::size_t FakeRelay::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}
std::size_t FakeRelay::open_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open.size();
}
std::vector<std::string> FakeRelay::tokens() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tokens;
}
std::vector<std::string> FakeRelay::queries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queries;
}
std::vector<std::string> FakeRelay::hello_faults() const {
  std::lock_guard lk(impl_->mu);
  return impl_->hello_faults;
}
std::size_t FakeRelay::hellos() const {
  std::lock_guard lk(impl_->mu);
  return impl_->hellos;
}
std::size_t FakeRelay::pings() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ping_count;
}

namespace {
// The predicate runs with mu held, so it reads the fields directly; the public getters would lock
// the same mutex again.
template <class Pred>
bool wait_on(const FakeRelay::Impl& i, std::chrono::milliseconds limit, Pred pred) {
  std::unique_lock lk(i.mu);
  return i.cv.wait_for(lk, limit, pred);
}
}  // namespace

bool FakeRelay::wait_attempts(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_on(*impl_, limit, [&] { return impl_->attempt_times.size() >= n; });
}
bool FakeRelay::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_on(*impl_, limit, [&] { return impl_->accepted >= n; });
}
bool FakeRelay::wait_hellos(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_on(*impl_, limit, [&] { return impl_->hellos >= n; });
}
// Tests for equality, unlike the other waits, because the number of open connections can also
// fall: wait_open(0) waits until none is left.
bool FakeRelay::wait_open(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_on(*impl_, limit, [&] { return impl_->open.size() == n; });
}
bool FakeRelay::wait_pings(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_on(*impl_, limit, [&] { return impl_->ping_count >= n; });
}

// Takes the oldest text out of the inbox, so each one is returned once.
std::optional<std::string> FakeRelay::next_text(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, limit, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  auto t = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return t;
}

// One deadline covers the whole search. Texts that do not match are consumed: with "a" then "b"
// queued, asking for type "b" discards "a" for later calls.
std::optional<json> FakeRelay::next_of_type(const std::string& type, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto t = next_text(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!t) return std::nullopt;
    // Parsing with exceptions off turns invalid JSON into a discarded value, which is skipped like
    // a message of another type.
    auto j = json::parse(*t, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("type", "") == type) return j;
  }
  return std::nullopt;
}

std::vector<std::string> FakeRelay::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->all_received;
}

}  // namespace varnel::testing::relay_fake
