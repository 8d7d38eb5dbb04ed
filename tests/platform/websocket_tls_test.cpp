// A wss connection goes through the TLS module, loaded on its first use: what it sends, and
// how its waits end, are those of the session over the caller's token.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/websocket_client.hpp"
#include "support/loopback.hpp"

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;

// Takes one connection and keeps what arrives on it; `answer` (if any) goes back once the
// first bytes are in, and the connection is then closed. Without one it stays open and
// silent. `on_first` runs once the first bytes are in.
class OneConnection {
 public:
  OneConnection(std::string answer, std::function<void()> on_first) : answer_(std::move(answer)), on_first_(std::move(on_first)) {
    const auto l = varnel::testing::listen_on_loopback(4);
    fd_ = l.fd;
    if (l.port == 0) ADD_FAILURE() << "no listening socket";
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~OneConnection() {
    ::shutdown(fd_, SHUT_RDWR);
    if (int c = conn_; c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // All that came, once the client has closed the connection (or made none in 30 s).
  std::string received() {
    thread_.join();
    return in_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    conn_ = c;
    char buf[4096];
    bool first = true;
    for (;;) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in_.append(buf, static_cast<std::size_t>(n));
      if (!first) continue;
      first = false;
      if (on_first_) on_first_();
      if (!answer_.empty()) {
        (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        break;
      }
    }
    conn_ = -1;
    ::close(c);
  }
  std::string answer_;
  std::function<void()> on_first_;
  int fd_ = -1;
  std::atomic<int> conn_{-1};
  std::uint16_t port_ = 0;
  std::string in_;
  std::thread thread_;
};

TEST(WsTls, TheHandshakeGoesOutAndEndsAsTheCallerAsked) {
  struct Case {
    const char* name;
    std::string answer;        // empty: the server stays silent
    bool cancel_on_hello;      // the caller's token is cancelled once the server has the hello
    std::chrono::milliseconds limit;
    std::string error;         // empty: any failure of the TLS layer's own
  };
  const std::vector<Case> cases = {
      {"silent server", "", false, 2s, "Timed out"},
      {"cancelled mid-handshake", "", true, 60s, "Operation cancelled"},
      {"not a TLS server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, 60s, ""},
  };
  for (const auto& c : cases) {
    CancelToken token;
    OneConnection server(c.answer, c.cancel_on_hello ? std::function<void()>([token] { token.cancel(); }) : nullptr);
    WsConnectOptions options;
    options.connect_timeout = c.limit;
    auto ws = WsClient::connect("wss://localhost:" + std::to_string(server.port()) + "/socket", options, token);
    ASSERT_FALSE(ws) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(ws.error(), c.error) << c.name;
    } else {
      EXPECT_FALSE(ws.error().empty()) << c.name;
      for (const char* other : {"Timed out", "Operation cancelled", "TLS support cannot be loaded"})
        EXPECT_FALSE(ws.error().starts_with(other)) << c.name << ": " << ws.error();
    }
    // A TLS handshake record holding the server's name, which the certificate is checked against.
    const std::string hello = server.received();
    ASSERT_FALSE(hello.empty()) << c.name;
    EXPECT_EQ(hello[0], '\x16') << c.name;
    EXPECT_NE(hello.find("localhost"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace varnel::platform
