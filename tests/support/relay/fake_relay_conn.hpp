// The fake relay's state and its connections: the unit that accepts and upgrades them
// (fake_relay.cpp) and the one that moves their frames (fake_relay_frames.cpp).
#pragma once
// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/websocket_ops.hpp"
#include "support/relay/fake_relay.hpp"

namespace varnel::testing::relay_fake {

namespace rnet = boost::asio;
namespace rbeast = boost::beast;
namespace rws = rbeast::websocket;
namespace wsops = platform::wsops;

using Clock = std::chrono::steady_clock;

struct Conn;

struct FakeRelay::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  rnet::io_context io;
  rnet::ip::tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  bool refuse = false, close_after_hello = false;
  std::optional<std::size_t> read_rate;  // bytes a second; none: as fast as they come
  std::vector<std::shared_ptr<Conn>> open;
  std::vector<Clock::time_point> attempt_times;
  std::size_t accepted = 0, hellos = 0, ping_count = 0;
  std::vector<std::string> queries, tokens, hello_faults, all_received;
  std::deque<std::string> inbox;

  void accept();
  void notify() { cv.notify_all(); }
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(FakeRelay::Impl& o, rnet::ip::tcp::socket s) : owner(o), ws(std::move(s)) {}
  FakeRelay::Impl& owner;
  wsops::Stream ws;
  rbeast::flat_buffer buffer;
  rbeast::http::request<rbeast::http::string_body> upgrade;
  // (kind, data): kind 't' text, 'b' binary, 'p' ping, 'c' close
  std::deque<std::pair<char, std::string>> out;
  bool writing = false, closed = false, greeted = false;

  static constexpr auto kTick = std::chrono::milliseconds(10);
  rnet::steady_timer pace{ws.get_executor()};

  void start();  // reads the upgrade request, then accepts or refuses it
  void on_upgrade();
  void read();
  void read_share(std::size_t left);
  void on_read(rbeast::error_code ec);
  void drop();
  void send(char kind, std::string data);
  void write_next();
};

}  // namespace varnel::testing::relay_fake
