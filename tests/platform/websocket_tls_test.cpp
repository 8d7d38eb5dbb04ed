// A wss connection goes through the TLS module, loaded on its first use: what it sends, and
// how its waits end, are those of the session over the caller's token.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/process.hpp"
#include "platform/websocket_client.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;

// Takes one connection and keeps what arrives on it; `answer` (if any) goes back once the
// first bytes are in, and the connection is then closed. Without one it stays open and
// silent. `on_first` runs once the first bytes are in.
class OneConnection {
 public:
  OneConnection(std::string answer, std::function<void()> on_first)
      : answer_(std::move(answer)), on_first_(std::move(on_first)) {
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
    std::string answer;    // empty: the server stays silent
    bool cancel_on_hello;  // the caller's token is cancelled once the server has the hello
    std::chrono::milliseconds limit;
    std::string error;  // empty: any failure of the TLS layer's own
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

// A TLS WebSocket server in the system's Python with a certificate made for `name`, whose
// port comes on its first line: it echoes each text message back behind "echo:" and
// answers the close (a message sent in pieces is echoed whole). A client that refuses
// the certificate ends it.
constexpr const char* kWssPeer = R"(
import base64, hashlib, socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(1)
srv.settimeout(30)
print(srv.getsockname()[1], flush=True)
raw, _ = srv.accept()
try:
    c = ctx.wrap_socket(raw, server_side=True)
except (ssl.SSLError, OSError):
    sys.exit(0)
buf = b''
def read(n):
    global buf
    while len(buf) < n:
        got = c.recv(65536)
        if not got:
            sys.exit(0)
        buf += got
    out, buf = buf[:n], buf[n:]
    return out
while b'\r\n\r\n' not in buf:
    got = c.recv(4096)
    if not got:
        sys.exit(0)
    buf += got
head, buf = buf.split(b'\r\n\r\n', 1)
key = [l.split(b':', 1)[1].strip() for l in head.split(b'\r\n') if l.lower().startswith(b'sec-websocket-key:')][0]
accept = base64.b64encode(hashlib.sha1(key + b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest())
c.sendall(b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
          b'Sec-WebSocket-Accept: ' + accept + b'\r\n\r\n')
def send(op, data):
    n = len(data)
    size = bytes([n]) if n < 126 else bytes([126]) + n.to_bytes(2, 'big') if n < 65536 else bytes([127]) + n.to_bytes(8, 'big')
    c.sendall(bytes([0x80 | op]) + size + data)
while True:
    b0, b1 = read(2)
    n = b1 & 0x7f
    if n == 126:
        n = int.from_bytes(read(2), 'big')
    elif n == 127:
        n = int.from_bytes(read(8), 'big')
    mask = read(4) if b1 & 0x80 else b'\0\0\0\0'
    data = bytes(x ^ mask[i % 4] for i, x in enumerate(read(n)))
    op = b0 & 0x0f
    if op in (0, 1):
        message = data if op == 1 else message + data
        if b0 & 0x80:
            send(1, b'echo:' + message)
    elif op == 9:
        send(10, data)
    elif op == 8:
        send(8, data[:2])
        break
)";

struct WssPeer {
  testing::TempDir dir;
  std::optional<Child> child;
  std::uint16_t port = 0;
  std::filesystem::path cert() const { return dir.path() / "cert.pem"; }

  explicit WssPeer(const std::string& name) {
    const auto key = dir.path() / "key.pem";
    auto made = run_process(
        Command::program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name,
                          "-keyout", key.string(), "-out", cert().string()}));
    if (!made || !made->status.success()) {
      ADD_FAILURE() << "openssl: " << (made ? made->stderr_text : made.error());
      return;
    }
    SpawnOptions o;
    o.in = Stdio::null;
    o.err = Stdio::null;
    auto c = spawn_process(Command::program({"/usr/bin/python3", "-c", kWssPeer, cert().string(), key.string()}), o);
    if (!c) {
      ADD_FAILURE() << c.error();
      return;
    }
    child.emplace(std::move(*c));
    std::string line;
    char ch;
    while (line.size() < 16 && ::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (port == 0) ADD_FAILURE() << "the peer gave no port";
  }
  ~WssPeer() {
    if (child && !child->wait_for(10s, CancelToken::never())) child->kill_group();
  }
};

// The module's whole road: the certificate checked against the system's store (here the
// peer's own, through SSL_CERT_FILE) and the host's name, then messages both ways and the
// close; a certificate for another name is refused before any upgrade.
TEST(WsTls, AServerTrustedForItsNameIsSpokenToAndOneForAnotherIsRefused) {
  for (const std::string name : {"localhost", "other.invalid"}) {
    WssPeer peer(name);
    ASSERT_NE(peer.port, 0) << name;
    testing::ScopedEnv env;
    env.set("SSL_CERT_FILE", peer.cert().string());
    WsConnectOptions options;
    options.connect_timeout = 30s;
    auto ws =
        WsClient::connect("wss://localhost:" + std::to_string(peer.port) + "/socket", options, CancelToken::never());
    if (name != "localhost") {
      ASSERT_FALSE(ws) << name;
      EXPECT_FALSE(ws.error().empty());
      continue;
    }
    ASSERT_TRUE(ws) << ws.error();
    const std::string big(100'000, 'x');
    for (const std::string& text : {std::string("hello"), big}) {
      ASSERT_TRUE((*ws)->send_text(text, 10s, CancelToken::never()));
      auto got = (*ws)->read(10s, CancelToken::never());
      EXPECT_EQ(got.kind, WsFrame::Text) << got.data.substr(0, 200);
      EXPECT_TRUE(got.data == "echo:" + text) << got.data.size() << " bytes: " << got.data.substr(0, 40);
    }
    EXPECT_TRUE((*ws)->ping("p", 10s, CancelToken::never()));
    (*ws)->close(5s);
  }
}

}  // namespace
}  // namespace varnel::platform
