// FakeRelay: a loopback stand-in for the relay service (plain ws on 127.0.0.1, port 0).
// It records each connection's `token` query, checks that the first frame of each is
// exactly the desktop's hello, queues everything the desktop sends after it, and plays
// the phone: JSON and other text, binary messages, pings. It closes, refuses or stops
// listening on demand, reads slowly or not at all on demand, and stamps every attempt
// (refused ones too) with its time.
//
// FakeAccounts: the account service's /auth/me, answering per bearer token with a user,
// a 401, a numeric id, a non-JSON body or a reply held past the client's limit; it
// counts the calls each token made.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace varnel::testing::relay_fake {

inline constexpr const char* kDesktopHello = R"({"role":"desktop","type":"hello"})";

class FakeRelay {
 public:
  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string url() const;  // ws://127.0.0.1:port/relay/p2p
  std::uint16_t port() const;

  void set_refuse(bool refuse);            // answers upgrades with 401
  void set_close_after_hello(bool close);  // closes each connection once its hello came
  // The desktop's messages are read at most this many bytes a second (0: not at all, a
  // stalled reader), over a small receive buffer; set before the connection is made.
  void set_read_rate(std::size_t bytes_per_second);
  void stop_listening();     // the port is closed: connects are refused
  void close_connections();  // a close frame to every open connection
  void drop_connections();   // the sockets go without a close frame

  // The phone's side, to every open connection.
  void send(const json& frame);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping();

  std::size_t attempts() const;  // TCP connections accepted, upgraded or not
  std::vector<std::chrono::steady_clock::time_point> attempt_times() const;
  std::size_t connections() const;  // accepted upgrades
  std::size_t open_connections() const;
  std::vector<std::string> tokens() const;        // each upgrade's `token` query value, raw
  std::vector<std::string> queries() const;       // each upgrade's whole raw query
  std::vector<std::string> hello_faults() const;  // first frames that were not the hello
  std::size_t hellos() const;
  std::size_t pings() const;  // pings the desktop sent
  bool wait_attempts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_hellos(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_open(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_pings(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // The next text the desktop sent after its hello, in order; nullopt after `limit`.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next such text that parses as JSON with `type` == type (others are skipped).
  std::optional<json> next_of_type(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<std::string> received() const;  // every text so far, hellos left out

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct AccountReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};
AccountReply account_user(const std::string& id, const std::string& username);

class FakeAccounts {
 public:
  FakeAccounts();
  ~FakeAccounts();
  FakeAccounts(const FakeAccounts&) = delete;
  FakeAccounts& operator=(const FakeAccounts&) = delete;

  std::string base() const;  // http://127.0.0.1:port
  // The answer for "Authorization: Bearer <token>"; any other request gets 401.
  void answer(const std::string& token, AccountReply reply);
  std::size_t calls() const;
  std::size_t calls_with(const std::string& token) const;
  std::vector<std::string> authorizations() const;  // each call's Authorization header

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing::relay_fake
