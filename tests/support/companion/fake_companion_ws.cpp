// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <deque>
#include <thread>

#include "platform/websocket_ops.hpp"
#include "support/companion/fake_companion_impl.hpp"
#include "support/ws_upgrade.hpp"

namespace varnel::testing::companion_fake {

namespace wsops = platform::wsops;

namespace cnet = boost::asio;
namespace cbeast = boost::beast;
namespace cws = cbeast::websocket;

// A connection stays alive through the shared pointers held by its pending handlers and by
// owner.open, so it must be made with make_shared. Its queue and flags have no lock because they
// are used on the io thread; what belongs to owner is guarded by owner.mu.
struct WsConn : std::enable_shared_from_this<WsConn> {
  explicit WsConn(FakeCompanion::Impl& o, cnet::ip::tcp::socket s) : owner(o), ws(std::move(s)) {}
  FakeCompanion::Impl& owner;
  wsops::Stream ws;
  cbeast::flat_buffer buffer;
  cbeast::http::request<cbeast::http::string_body> upgrade;
  std::deque<std::pair<bool, std::string>> out;  // (text?, data); a null-data close is {true, "\x01close"}
  bool writing = false, closed = false;

  void start() {
    auto self = shared_from_this();
    wsops::read_request(cbeast::get_lowest_layer(ws), buffer, upgrade, [self](cbeast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_upgrade();
    });
  }
  void on_upgrade() {
    auto self = shared_from_this();
    std::string target(upgrade.target());
    if (refused_upgrade(self)) return;
    count_pings(*this);
    wsops::accept(ws, upgrade, [self, target](cbeast::error_code ec) {
      if (ec) return;
      bool welcome;
      {
        // The query, the count and the list entry change under one lock, so a woken waiter sees
        // all three. A target "/ws?a=1" records "a=1"; one without '?' records an empty string.
        std::lock_guard lk(self->owner.mu);
        auto q = target.find('?');
        self->owner.queries.push_back(q == std::string::npos ? "" : target.substr(q + 1));
        ++self->owner.accepted;
        self->owner.open.push_back(self);
        welcome = self->owner.welcome;
        self->owner.notify();
      }
      if (welcome)
        self->send(true, json{{"type", "welcome"}, {"client_id", "client-1"}, {"device_id", "dev-1"}}.dump());
      self->buffer.consume(self->buffer.size());
      self->read();
    });
  }
  // Received data is thrown away, but the loop still has to run: Beast handles pings and close
  // frames during a read, and a failing read is what takes the connection off the list.
  void read() {
    auto self = shared_from_this();
    wsops::read(ws, buffer, [self](cbeast::error_code ec, std::size_t) {
      self->buffer.consume(self->buffer.size());
      if (ec) {
        self->drop();
        return;
      }
      self->read();
    });
  }
  void drop() {
    std::lock_guard lk(owner.mu);
    closed = true;
    std::erase(owner.open, shared_from_this());
    owner.notify();
  }
  // Must run on the io thread. Beast allows one write at a time, so a second send during the first
  // only queues: writing is still true, and the first write's handler goes on to it.
  void send(bool text, std::string data) {
    out.emplace_back(text, std::move(data));
    if (!writing) write_next();
  }
  void write_next() {
    if (out.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    auto self = shared_from_this();
    auto& [text, data] = out.front();
    // The close takes its turn in the queue, so frames queued before it go out first; those still
    // queued behind it are dropped when it completes.
    if (text && data == "\x01close") {
      wsops::close(ws, cws::close_code::normal, [self](cbeast::error_code) {
        self->out.clear();
        self->writing = false;
      });
      return;
    }
    ws.text(text);
    // The buffer only points at the string in the queue, so the entry is popped after the write
    // has ended, not before.
    wsops::write(ws, cnet::buffer(data), [self](cbeast::error_code ec, std::size_t) {
      self->out.pop_front();
      if (ec) {
        self->writing = false;
        return;
      }
      self->write_next();
    });
  }
};

namespace {

// One io thread drives every connection.
struct WsSide : Side {
  FakeCompanion::Impl& owner;
  cnet::io_context io;
  cnet::ip::tcp::acceptor acceptor{io};
  std::thread thread;

  explicit WsSide(FakeCompanion::Impl& o) : owner(o) {
    cnet::ip::tcp::endpoint ep(cnet::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(cnet::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    owner.ws_port = acceptor.local_endpoint().port();
    // Pending work must exist before the thread starts, or io.run() would return at once.
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~WsSide() override {
    cnet::post(io, [this] {
      cbeast::error_code ec;
      acceptor.close(ec);
      std::vector<std::shared_ptr<WsConn>> conns;
      {
        std::lock_guard lk(owner.mu);
        conns = owner.open;
        owner.open.clear();
      }
      for (auto& c : conns) cbeast::get_lowest_layer(c->ws).close();
    });
    io.stop();
    thread.join();
    // The connections' sockets belong to the io context: none may outlive it.
    std::lock_guard lk(owner.mu);
    owner.open.clear();
  }
  void accept() {
    acceptor.async_accept([this](cbeast::error_code ec, cnet::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<WsConn>(owner, std::move(s))->start();
      accept();
    });
  }
};

}  // namespace

std::unique_ptr<Side> start_ws(FakeCompanion::Impl& owner) { return std::make_unique<WsSide>(owner); }

void send_to_all(FakeCompanion::Impl& owner, bool text, std::string data) {
  auto& side = static_cast<WsSide&>(*owner.ws);
  cnet::post(side.io, [&owner, text, data = std::move(data)] {
    std::vector<std::shared_ptr<WsConn>> conns;
    {
      std::lock_guard lk(owner.mu);
      conns = owner.open;
    }
    for (auto& c : conns) c->send(text, data);
  });
}

}  // namespace varnel::testing::companion_fake
