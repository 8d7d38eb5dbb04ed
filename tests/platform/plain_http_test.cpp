// Plain http to a loopback host goes without the HTTP library. What a caller sees of such a
// request (status, headers, body, redirects, failures and their texts, and what reaches the
// server) is what the library gives for the same request, which it takes when a proxy is
// configured (here one that no_proxy bypasses, so both go straight to the server).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "platform/http.hpp"
#include "support/fake_llm_server.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeLlmServer;
using testing::FakeReply;
namespace fk = varnel::testing;

// The outcome of one run, compared whole with that of another. Either the fields of the reply are
// filled or `failure` is; `text` is also set when a body breaks off after good headers.
struct Seen {
  int status = 0;
  std::optional<std::string> content_type, location;
  std::string body;
  std::optional<HttpErrorKind> failure;
  std::string text;  // of the failure, figures written as N
  std::optional<std::string> redirect;
  std::vector<std::string> reached;  // "METHOD path body-size [auth]", both servers
  bool operator==(const Seen&) const = default;
};

// gtest prints both outcomes with this when they differ; -1 means no failure.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  o << s.status << " ct=" << s.content_type.value_or("-") << " loc=" << s.location.value_or("-") << " body=" << s.body
    << " failure=" << (s.failure ? static_cast<int>(*s.failure) : -1) << " text=" << s.text
    << " redirect=" << s.redirect.value_or("-") << " reached=";
  for (const auto& r : s.reached) o << "[" << r << "]";
  return o;
}

// Measured times can differ between two runs, so each run of digits becomes one N: "after 12 ms"
// turns into "after N ms".
std::string figures_as_n(const std::string& text) { return std::regex_replace(text, std::regex("[0-9]+"), "N"); }

// `script` runs at the start of each run, so twice per case, and must set up replies for one run
// only. `shape` then alters the default request.
struct Case {
  const char* name;
  int status;  // of the final reply; 0 when there is none
  std::function<void(FakeLlmServer& here, FakeLlmServer& there)> script;
  std::function<void(HttpRequest&, FakeLlmServer& here, FakeLlmServer& there)> shape;
};

FakeReply moved(int status, std::string to) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Location", std::move(to)}};
  return r;
}

Seen run(const Case& c, FakeLlmServer& here, FakeLlmServer& there) {
  c.script(here, there);
  // The servers remember the requests of the run before, so these counts mark where this run's
  // begin.
  const auto before_here = here.requests().size(), before_there = there.requests().size();
  HttpRequest req;
  req.method = "POST";
  req.url = here.base_url() + "/a";
  req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"Accept", ""}};
  req.body = R"({"x":1})";
  c.shape(req, here, there);
  // Made anew in each run, and so for the second run after the proxy variables have been set.
  HttpClient http;
  Seen s;
  auto t = http.start(req);
  auto head = t->wait_headers(30s, CancelToken());
  if (head) {
    s.status = head->status;
    s.content_type = head->header("content-type");
    s.location = head->header("location");
    // Data pieces are joined, since their sizes may differ between the two ways of sending. Any
    // other kind ends the loop: an error leaves its text, a wait that ran out leaves a marker, and
    // a proper end leaves `text` empty.
    for (auto p = t->next(30s, CancelToken());; p = t->next(30s, CancelToken())) {
      if (p.kind == BodyPiece::Data) {
        s.body += p.data;
        continue;
      }
      if (p.kind == BodyPiece::Error) s.text = figures_as_n(p.error);
      if (p.kind == BodyPiece::Timeout) s.text = "<wait ended>";
      break;
    }
    s.redirect = t->redirect_url();
  } else {
    s.failure = head.error().kind;
    s.text = figures_as_n(head.error().message);
  }
  here.release_stalls();
  // Notes the requests from index `from` on. The default request is noted as "POST /a 7 auth", its
  // body being 7 bytes long.
  auto note = [&](FakeLlmServer& srv, std::size_t from) {
    auto all = srv.requests();
    for (std::size_t i = from; i < all.size(); ++i)
      s.reached.push_back(all[i].method + " " + all[i].path + " " + std::to_string(all[i].body.size()) +
                          (all[i].header("Authorization") ? " auth" : ""));
  };
  // Requests are grouped by server, not by time: those of `here` come first.
  note(here, before_here);
  note(there, before_there);
  return s;
}

TEST(PlainHttp, AnswersAsTheLibraryDoes) {
  const auto json_ok = fk::json_reply({{"ok", true}}, 201);
  const std::vector<Case> cases = {
      {"a reply", 201, [&](auto& h, auto&) { h.script("/a", json_ok); }, [](auto&, auto&, auto&) {}},
      {"a GET", 201, [&](auto& h, auto&) { h.script("/a", json_ok); },
       [](HttpRequest& r, auto&, auto&) {
         r.method = "GET";
         r.body.clear();
       }},
      {"an error status", 500, [](auto& h, auto&) { h.script("/a", fk::error_status(500, "down")); }, [](auto&, auto&, auto&) {}},
      {"no content", 204, [](auto& h, auto&) { h.script("/a", fk::error_status(204, "")); }, [](auto&, auto&, auto&) {}},
      {"a stream", 200, [](auto& h, auto&) { h.script("/a", fk::sse({fk::raw("one"), fk::raw("two")})); },
       [](auto&, auto&, auto&) {}},
      {"a broken stream", 200, [](auto& h, auto&) { h.script("/a", fk::sse({fk::raw("one"), fk::broken_chunk()})); },
       [](auto&, auto&, auto&) {}},
      {"a reset", 200, [](auto& h, auto&) { h.script("/a", fk::sse({fk::raw("one"), fk::reset()})); },
       [](auto&, auto&, auto&) {}},
      {"a body past the cap", 200, [](auto& h, auto&) { h.script("/a", fk::error_status(200, std::string(100, 'x'))); },
       [](HttpRequest& r, auto&, auto&) { r.max_body_bytes = 10; }},
      {"302 turns the POST into a GET", 201,
       [&](auto& h, auto&) {
         // The relative target replaces the last segment of /a, giving /b?q=1, which is where the
         // final reply waits.
         h.script("/a", moved(302, "b?q=1"));
         h.script("/b?q=1", json_ok);
       },
       [](auto&, auto&, auto&) {}},
      {"307 keeps it", 201,
       [&](auto& h, auto&) {
         // The dot segments have to be resolved before the request is sent: /c/../b is scripted as
         // /b.
         h.script("/a", moved(307, "/c/../b"));
         h.script("/b", json_ok);
       },
       [](auto&, auto&, auto&) {}},
      {"another origin gets no credential", 201,
       [&](auto& h, auto& t) {
         // Both the host name and the port differ from the first server's, so the Authorization
         // header must not go along; `reached` would show it as " auth".
         h.script("/a", moved(308, "http://localhost:" + std::to_string(t.port()) + "/b"));
         t.script("/b", json_ok);
       },
       [](auto&, auto&, auto&) {}},
      {"a redirect not followed", 301,
       [](auto& h, auto&) { h.script("/a/deep", moved(301, "../up?x=2")); },
       [](HttpRequest& r, auto& h, auto&) {
         // With no redirect allowed, the 301 itself is the answer. `location` holds the header as
         // it was sent and `redirect` what the transfer makes of it; against /a/deep, ../up?x=2
         // resolves to /up?x=2.
         r.url = h.base_url() + "/a/deep";
         r.max_redirects = 0;
       }},
      {"too many redirects", 0,
       [](auto& h, auto&) {
         // Three replies for a limit of two: the first request and the two redirects followed use
         // them up, and the third 302 asks for one hop too many.
         for (int i = 0; i < 3; ++i) h.script("/a", moved(302, "/a"));
       },
       [](HttpRequest& r, auto&, auto&) { r.max_redirects = 2; }},
      {"a refused connection", 0, [](auto&, auto&) {}, [](HttpRequest& r, auto&, auto&) { r.url = "http://127.0.0.1:1/x"; }},
      {"the same in the library's plain words", 0, [](auto&, auto&) {},
       [](HttpRequest& r, auto&, auto&) {
         r.url = "http://localhost:1/x";
         r.plain_error_text = true;
       }},
      {"the request's time limit", 0, [](auto& h, auto&) { h.script("/a", fk::stall_headers()); },
       [](HttpRequest& r, auto&, auto&) { r.timeout = 300ms; }},
  };
  // Each case gets its own pair of servers, shared by its two runs, so that ports and addresses
  // are the same in both.
  for (const auto& c : cases) {
    FakeLlmServer here, there;
    const Seen plain = run(c, here, there);
    // Set only after the plain run. The next case's plain run relies on the variables being gone
    // again once `env` leaves its scope.
    testing::ScopedEnv env;
    env.set("all_proxy", "http://127.0.0.1:1");
    env.set("no_proxy", "*");
    const Seen library = run(c, here, there);
    EXPECT_EQ(plain, library) << c.name;
    // Two runs that went wrong in the same way would still be equal, so the status is also checked
    // against the one the case names.
    EXPECT_EQ(plain.status, c.status) << c.name << ": " << plain;
  }
}


// A server that answers every request with "ok", counting the connections it accepts;
// `close_after_reply` closes each one after its reply without saying so beforehand.
class CountingServer {
 public:
  explicit CountingServer(bool close_after_reply) : close_after_(close_after_reply) {
    const auto l = fk::listen_on_loopback(8);
    fd_ = l.fd;
    // A constructor cannot use gtest's fatal assertions, so the failure is only recorded here.
    if (l.port == 0) ADD_FAILURE() << "no listening socket";
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, then the shutdowns wake a thread blocked in accept4
  // or recv, and only then is it joined. A join before them could wait forever.
  ~CountingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A kept connection would hold its reader until this side closed it.
    if (int c = open_; c >= 0) ::shutdown(c, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int accepted() const { return accepted_; }

 private:
  // Serves one connection at a time, and goes back to accept only when that one has ended.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      // Published so that the destructor can wake a recv on this connection.
      open_ = c;
      std::string in;
      char buf[4096];
      for (;;) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          // The requests sent here have no body, so the blank line ends each one. Bytes after it
          // stay in the buffer as the start of the next request, which is looked for before
          // reading more.
          in.erase(0, end + 4);
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 || close_after_) break;
          continue;
        }
        const auto n = ::recv(c, buf, sizeof buf, 0);
        // Zero means that the client closed the connection or the destructor shut it down.
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // Cleared before the close: afterwards the system may give the same number to another
      // descriptor, which the destructor would then shut down.
      open_ = -1;
      ::close(c);
    }
  }
  bool close_after_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the server's thread and read by the test's, hence atomic, like the two below.
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A finished reply leaves its connection for the next request to the same server, unless
// the server has closed it since.
TEST(PlainHttp, KeepsAConnectionOpenForTheNextRequestWhileTheServerDoes) {
  for (bool closes : {false, true}) {
    CountingServer srv(closes);
    HttpClient http;
    for (int i = 0; i < 3; ++i) {
      HttpRequest req;
      req.url = srv.url();
      auto r = http.send(req);
      ASSERT_TRUE(r) << closes << " " << i << ": " << r.error().message;
      EXPECT_EQ(r->body, "ok");
    }
    // Three requests in a row share one connection if the server keeps it. If it closes after each
    // reply, the client has to open a new one each time, and the caller must see no failure.
    EXPECT_EQ(srv.accepted(), closes ? 3 : 1) << closes;
  }
}

}  // namespace
}  // namespace varnel::platform
