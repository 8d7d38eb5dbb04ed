// What a caller sees of a request (status, headers, body, redirects, failures and their
// texts, and what reaches the server), kept connections, and replies whose heads are out
// of the ordinary.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "platform/http.hpp"
#include "support/fake_llm_server.hpp"
#include "support/loopback.hpp"

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeLlmServer;
using testing::FakeReply;
namespace fk = varnel::testing;

// What one request came to, in a form that can be compared whole. A failure before the head
// arrives sets failure and text; one in the middle of the body sets text alone, next to the status
// and the part of the body already received.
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

// Lets a failed comparison print both sides in readable form. A failure of -1 means there was
// none, and "-" stands for an absent header or redirect.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  o << s.status << " ct=" << s.content_type.value_or("-") << " loc=" << s.location.value_or("-") << " body=" << s.body
    << " failure=" << (s.failure ? static_cast<int>(*s.failure) : -1) << " text=" << s.text
    << " redirect=" << s.redirect.value_or("-") << " reached=";
  for (const auto& r : s.reached) o << "[" << r << "]";
  return o;
}

std::string figures_as_n(const std::string& text) { return std::regex_replace(text, std::regex("[0-9]+"), "N"); }

// The parts of a request's end that the reader sees.
void read_to_end(HttpTransfer& t, Seen& s) {
  // The new token is cancelled by nobody, so just the reply, a failure or the 30 seconds can end
  // this wait.
  auto head = t.wait_headers(30s, CancelToken());
  if (!head) {
    s.failure = head.error().kind;
    s.text = figures_as_n(head.error().message);
    return;
  }
  s.status = head->status;
  s.content_type = head->header("content-type");
  s.location = head->header("location");
  // Data pieces are joined until some other kind of piece comes. An error keeps the body gathered
  // so far, and a wait that runs out leaves its own mark, so it cannot pass for a normal end.
  for (auto p = t.next(30s, CancelToken());; p = t.next(30s, CancelToken())) {
    if (p.kind == BodyPiece::Data) {
      s.body += p.data;
      continue;
    }
    if (p.kind == BodyPiece::Error) s.text = figures_as_n(p.error);
    if (p.kind == BodyPiece::Timeout) s.text = "<wait ended>";
    break;
  }
  // Asked after the body has ended, and not reached when the head failed, so redirect stays empty
  // in that case.
  s.redirect = t.redirect_url();
}

// The three parts are functions because the servers' ports are known only once they run: script
// sets the replies, shape alters the default request, and expected builds the result, with
// addresses where needed.
struct Case {
  const char* name;
  std::function<void(FakeLlmServer& here, FakeLlmServer& there)> script;
  std::function<void(HttpRequest&, FakeLlmServer& here, FakeLlmServer& there)> shape;
  std::function<Seen(FakeLlmServer& here, FakeLlmServer& there)> expected;
};

// The target is sent as given, so a case can use a relative path, an absolute one or a full URL.
FakeReply moved(int status, std::string to) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Location", std::move(to)}};
  return r;
}

// The replies are scripted before the request starts, and shape comes after the defaults so that
// it can override them. The list of requests is read last, when the transfer is over.
Seen run(const Case& c, FakeLlmServer& here, FakeLlmServer& there) {
  c.script(here, there);
  HttpRequest req;
  req.method = "POST";
  req.url = here.base_url() + "/a";
  req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"Accept", ""}};
  // These are 7 bytes, the "7" in the expected "POST /a 7 auth".
  req.body = R"({"x":1})";
  c.shape(req, here, there);
  HttpClient http;
  Seen s;
  read_to_end(*http.start(req), s);
  // Released after the transfer has ended, so a stalled reply cannot arrive before the client's
  // own time limit.
  here.release_stalls();
  // Requests are listed server by server, not by time. That matches the order of arrival here,
  // because a redirect goes from the first server to the second.
  for (auto* srv : {&here, &there})
    for (const auto& r : srv->requests())
      s.reached.push_back(r.method + " " + r.path + " " + std::to_string(r.body.size()) +
                          (r.header("Authorization") ? " auth" : ""));
  return s;
}

// Also the base for replies that break off after the head: the case then adds the error text while
// failure stays empty.
Seen reply(int status, std::optional<std::string> ct, std::string body, std::vector<std::string> reached) {
  Seen s;
  s.status = status;
  s.content_type = std::move(ct);
  s.body = std::move(body);
  s.reached = std::move(reached);
  return s;
}

// The status stays 0 because no head reached the reader, though the servers may have received
// requests.
Seen failed(HttpErrorKind kind, std::string text, std::vector<std::string> reached) {
  Seen s;
  s.failure = kind;
  s.text = std::move(text);
  s.reached = std::move(reached);
  return s;
}

// The table covers plain replies, broken bodies, redirects and failed connections. Where a body
// breaks, the status and content type are still expected, since the head had already been handed
// over.
TEST(HttpClient, AnswersEachRequestAsItsReplyDeserves) {
  const auto json_ok = fk::json_reply({{"ok", true}}, 201);
  const std::string ok_body = R"({"ok":true})";
  const auto none = [](auto&, auto&, auto&) {};
  const std::vector<Case> cases = {
      {"a reply", [&](auto& h, auto&) { h.script("/a", json_ok); }, none,
       [&](auto&, auto&) { return reply(201, "application/json", ok_body, {"POST /a 7 auth"}); }},
      {"a GET", [&](auto& h, auto&) { h.script("/a", json_ok); },
       [](HttpRequest& r, auto&, auto&) {
         r.method = "GET";
         // With the body cleared the server sees 0 bytes, while the credential is still sent.
         r.body.clear();
       },
       [&](auto&, auto&) { return reply(201, "application/json", ok_body, {"GET /a 0 auth"}); }},
      {"an error status", [](auto& h, auto&) { h.script("/a", fk::error_status(500, "down")); }, none,
       [](auto&, auto&) { return reply(500, "text/plain", "down", {"POST /a 7 auth"}); }},
      {"no content", [](auto& h, auto&) { h.script("/a", fk::error_status(204, "")); }, none,
       [](auto&, auto&) { return reply(204, "text/plain", "", {"POST /a 7 auth"}); }},
      {"a stream",
       [](auto& h, auto&) {
         h.script("/a", fk::sse({fk::raw("one"), fk::raw("two")}));
       },
       none, [](auto&, auto&) { return reply(200, "text/event-stream", "onetwo", {"POST /a 7 auth"}); }},
      {"a broken stream",
       [](auto& h, auto&) {
         // The first chunk is well formed, so "one" must reach the caller before the error does.
         h.script("/a", fk::sse({fk::raw("one"), fk::broken_chunk()}));
       },
       none,
       [](auto&, auto&) {
         auto s = reply(200, "text/event-stream", "one", {"POST /a 7 auth"});
         s.text = "Illegal or missing hexadecimal sequence in chunked-encoding";
         return s;
       }},
      {"a reset",
       [](auto& h, auto&) {
         h.script("/a", fk::sse({fk::raw("one"), fk::reset()}));
       },
       none,
       [](auto&, auto&) {
         auto s = reply(200, "text/event-stream", "one", {"POST /a 7 auth"});
         s.text = "Recv failure: Connection reset by peer";
         return s;
       }},
      {"a body past the cap", [](auto& h, auto&) { h.script("/a", fk::error_status(200, std::string(100, 'x'))); },
       [](HttpRequest& r, auto&, auto&) { r.max_body_bytes = 10; },
       [](auto&, auto&) {
         // The reply has 100 bytes and the cap is 10. The caller gets the status and an error, but
         // not the first 10 bytes.
         auto s = reply(200, "text/plain", "", {"POST /a 7 auth"});
         s.text = "response body exceeds N bytes";
         return s;
       }},
      {"302 turns the POST into a GET",
       [&](auto& h, auto&) {
         // "b?q=1" is relative to /a and so leads to /b?q=1. The second request has no body but
         // keeps the credential, because the server is the same.
         h.script("/a", moved(302, "b?q=1"));
         h.script("/b?q=1", json_ok);
       },
       none,
       [&](auto&, auto&) {
         return reply(201, "application/json", ok_body, {"POST /a 7 auth", "GET /b?q=1 0 auth"});
       }},
      {"307 keeps it",
       [&](auto& h, auto&) {
         // The path "/c/../b" is resolved to /b before it is sent. A 307 keeps the method and the
         // 7 body bytes.
         h.script("/a", moved(307, "/c/../b"));
         h.script("/b", json_ok);
       },
       none,
       [&](auto&, auto&) {
         return reply(201, "application/json", ok_body, {"POST /a 7 auth", "POST /b 7 auth"});
       }},
      {"another origin gets no credential",
       [&](auto& h, auto& t) {
         // The other server has its own port, which makes it another origin. A 308 keeps the POST
         // and its body, so the expected line differs from the first one just by the missing
         // "auth".
         h.script("/a", moved(308, "http://localhost:" + std::to_string(t.port()) + "/b"));
         t.script("/b", json_ok);
       },
       none,
       [&](auto&, auto&) {
         return reply(201, "application/json", ok_body, {"POST /a 7 auth", "POST /b 7"});
       }},
      {"a redirect not followed", [](auto& h, auto&) { h.script("/a/deep", moved(301, "../up?x=2")); },
       [](HttpRequest& r, auto& h, auto&) {
         r.url = h.base_url() + "/a/deep";
         // With no redirects allowed the 301 is itself the result, not a failure. Its target is
         // still worked out: "../up?x=2" seen from /a/deep gives /up?x=2.
         r.max_redirects = 0;
       },
       [](auto& h, auto&) {
         auto s = reply(301, std::nullopt, "", {"POST /a/deep 7 auth"});
         s.location = "../up?x=2";
         s.redirect = h.base_url() + "/up?x=2";
         return s;
       }},
      {"too many redirects",
       [](auto& h, auto&) {
         // A limit of 2 allows the first request and two followed ones, so three replies are
         // needed. The third is again a redirect, and that one fails the request.
         for (int i = 0; i < 3; ++i) h.script("/a", moved(302, "/a"));
       },
       [](HttpRequest& r, auto&, auto&) { r.max_redirects = 2; },
       [](auto&, auto&) {
         return failed(HttpErrorKind::Failed, "Maximum (N) redirects followed",
                       {"POST /a 7 auth", "GET /a 0 auth", "GET /a 0 auth"});
       }},
      {"a refused connection", [](auto&, auto&) {},
       [](HttpRequest& r, auto&, auto&) { r.url = "http://127.0.0.1:1/x"; },
       [](auto&, auto&) {
         // Nothing was reached, so the list is empty. The text names the address and port, here
         // with their figures replaced.
         return failed(HttpErrorKind::Failed,
                       "Failed to connect to N.N.N.N port N after N ms: Couldn't connect to server", {});
       }},
      {"the same in the library's plain words", [](auto&, auto&) {},
       [](HttpRequest& r, auto&, auto&) {
         r.url = "http://localhost:1/x";
         // This setting gives the general text without host, port or time.
         r.plain_error_text = true;
       },
       [](auto&, auto&) { return failed(HttpErrorKind::Failed, "Couldn't connect to server", {}); }},
      {"the request's time limit", [](auto& h, auto&) { h.script("/a", fk::stall_headers()); },
       [](HttpRequest& r, auto&, auto&) { r.timeout = 300ms; },
       [](auto&, auto&) {
         return failed(HttpErrorKind::Timeout, "Operation timed out after N milliseconds with N bytes received",
                       {"POST /a 7 auth"});
       }},
  };
  for (const auto& c : cases) {
    // New servers for each case, so neither left-over replies nor recorded requests carry over.
    FakeLlmServer here, there;
    const Seen seen = run(c, here, there);
    EXPECT_EQ(seen, c.expected(here, there)) << c.name;
  }
}

// A server of raw replies, counting the connections it accepts. Each request it reads
// takes the next step of its script (the last one repeats): a reply, then the connection
// kept or closed; or the connection closed with the request unanswered.
class RawServer {
 public:
  struct Step {
    std::string reply;  // empty: none
    // False keeps the connection for a further request. An empty reply with true is a connection
    // closed without an answer.
    bool close = false;
  };
  // The length tells the client where the body ends, which it needs while the connection stays
  // open.
  static Step ok() { return {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false}; }
  static Step dies() { return {"", true}; }

  explicit RawServer(std::vector<Step> script) : script_(std::move(script)) {
    const auto l = fk::listen_on_loopback(8);
    fd_ = l.fd;
    // A fatal assertion cannot be used in a constructor, so the failure is recorded and
    // construction goes on.
    if (l.port == 0) ADD_FAILURE() << "no listening socket";
    port_ = l.port;
    // Started last, because the thread uses the descriptor and the script at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // Set before the sockets are shut down, so the serving loop ends once the blocked call
    // returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A kept connection would hold its reader until this side closed it.
    if (int c = open_; c >= 0) ::shutdown(c, SHUT_RDWR);
    ::close(fd_);
    // The thread uses the members until it returns, so they may not be destroyed before this.
    thread_.join();
  }
  std::string url(std::string_view path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int accepted() const { return accepted_; }
  int requests() const { return requests_; }

 private:
  // The request at the front of `in` once it is whole (its body by Content-Length).
  static std::optional<std::size_t> request_end(const std::string& in) {
    const auto end = in.find("\r\n\r\n");
    // No blank line yet means that the head is incomplete and the caller has to read more.
    if (end == std::string::npos) return std::nullopt;
    std::size_t body = 0;
    static const std::regex length("\r\ncontent-length: *([0-9]+)", std::regex::icase);
    // The search stops at the blank line, so text in a body that looks like a length is not taken
    // for one. Without a length header the body counts as 0 bytes.
    if (std::smatch m; std::regex_search(in.begin(), in.begin() + static_cast<long>(end), m, length))
      body = std::stoul(m[1]);
    // The 4 is the blank line's "\r\n\r\n". With the head ending at offset 100 and a body of 1000
    // bytes, the request is whole at 1104.
    if (in.size() < end + 4 + body) return std::nullopt;
    return end + 4 + body;
  }

  // Serves one connection at a time: the next is accepted after the current one has closed. A test
  // that counts connections therefore sees them strictly one after another.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      open_ = c;
      std::string in;
      char buf[4096];
      for (;;) {
        // Looks at the buffer before reading more, so bytes that came with an earlier request are
        // not left waiting.
        if (auto end = request_end(in)) {
          in.erase(0, *end);
          // The old count picks the step and the index stops at the last one: with three steps,
          // requests 1 to 3 use 0 to 2 and a fourth uses 2 again. The script needs at least one
          // step.
          const Step& step = script_[std::min<std::size_t>(requests_++, script_.size() - 1)];
          // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise
          // SIGPIPE could end the test program.
          if (!step.reply.empty() && ::send(c, step.reply.data(), step.reply.size(), MSG_NOSIGNAL) < 0) break;
          if (step.close) break;
          continue;
        }
        const auto n = ::recv(c, buf, sizeof buf, 0);
        // Zero means the client closed its side, a negative value an error; both end this
        // connection.
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // Cleared before the close, because the descriptor's number may be reused afterwards.
      open_ = -1;
      ::close(c);
    }
  }
  std::vector<Step> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // These counts are written by the serving thread and read by the test's thread.
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> open_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

HttpRequest get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

// A finished reply leaves its connection for the next request to the same server, unless
// the server has closed it since.
TEST(HttpClient, KeepsAConnectionOpenForTheNextRequestWhileTheServerDoes) {
  // The script has one step, which repeats. Three requests share one connection when the server
  // keeps it, and need three when it closes after each reply.
  for (bool closes : {false, true}) {
    RawServer srv({{RawServer::ok().reply, closes}});
    // One client for the three requests, as the kept connection belongs to it.
    HttpClient http;
    for (int i = 0; i < 3; ++i) {
      auto r = http.send(get(srv.url()));
      ASSERT_TRUE(r) << closes << " " << i << ": " << r.error().message;
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(srv.accepted(), closes ? 3 : 1) << closes;
  }
}

// A kept connection that the server closes with the request unanswered (it went idle at
// that moment) is no answer: the request goes again, body and all, on a fresh connection,
// once.
TEST(HttpClient, SendsARequestOnceMoreWhenAKeptConnectionDiedUnanswered) {
  struct Row {
    const char* name;
    std::vector<RawServer::Step> script;
    bool answered;
    // Expected totals at the server, the opening GET and the repeated POST included.
    int connections, requests;
  };
  const std::vector<Row> rows = {
      {"the fresh connection answers", {RawServer::ok(), RawServer::dies(), RawServer::ok()}, true, 2, 3},
      {"the fresh one dies too", {RawServer::ok(), RawServer::dies(), RawServer::dies()}, false, 2, 3},
  };
  for (const auto& row : rows) {
    RawServer srv(row.script);
    HttpClient http;
    // Leaves a kept connection behind, which the script's second step then closes under the POST.
    ASSERT_TRUE(http.send(get(srv.url()))) << row.name;
    HttpRequest post = get(srv.url());
    post.method = "POST";
    // The server counts a request only when its body is complete, so a repeat without these 1000
    // bytes would not be counted.
    post.body = std::string(1000, 'b');
    auto r = http.send(post);
    EXPECT_EQ(r.has_value(), row.answered) << row.name;
    if (r)
      EXPECT_EQ(r->body, "ok") << row.name;
    else
      EXPECT_EQ(r.error().message, "Empty reply from server") << row.name;
    // Two connections and three requests in both rows: the GET and the first POST on the kept one,
    // the repeat on the fresh one. When that dies as well there is no further try.
    EXPECT_EQ(srv.accepted(), row.connections) << row.name;
    EXPECT_EQ(srv.requests(), row.requests) << row.name;
  }
}

// Adds whole lines until the size is reached, so it can overshoot by less than one line. For 200
// KB (204800 bytes) that makes 203 lines and 204920 bytes. The counter gives each header a name of
// its own.
std::string many_headers(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += "X-H" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  return out;
}

// Heads out of the ordinary: long ones up to the library's bound, a length that is none,
// and a CR inside a line, which readers split in different places.
TEST(HttpClient, RefusesAHeadItCannotReadOneWay) {
  struct Row {
    const char* name;
    std::string head;  // of the reply to GET /a; GET /b is answered "b"
    // The list of reached requests stays empty here, because the reader does not fill it; the
    // server's count is checked instead.
    Seen expected;
  };
  const std::string ok_end = "Content-Length: 2\r\n\r\nok";
  const std::vector<Row> rows = {
      {"200 KB of headers", "HTTP/1.1 200 OK\r\n" + many_headers(200 * 1024) + ok_end,
       reply(200, std::nullopt, "ok", {})},
      {"300 KB of headers", "HTTP/1.1 200 OK\r\n" + many_headers(300 * 1024) + ok_end,
       failed(HttpErrorKind::Failed, "Too large response headers: N > N", {})},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello",
       failed(HttpErrorKind::Failed, "Invalid Content-Length: value", {})},
      {"a CR inside a Location", "HTTP/1.1 302 Found\r\nLocation: /b\r/evil\r\nContent-Length: 0\r\n\r\n",
       failed(HttpErrorKind::Failed, "invalid response header 'Location': a CR not followed by LF", {})},
      {"a CR inside another header", "HTTP/1.1 200 OK\r\nX-Note: one\rX-Injected: two\r\n" + ok_end,
       failed(HttpErrorKind::Failed, "invalid response header 'X-Note': a CR not followed by LF", {})},
      {"a CR alone ending a line", "HTTP/1.1 200 OK\r\nX-Note: one\r\r\n" + ok_end,
       failed(HttpErrorKind::Failed, "invalid response header 'X-Note': a CR not followed by LF", {})},
      {"lines ended by LF alone", "HTTP/1.1 200 OK\nX-Note: one\nContent-Length: 2\n\nok",
       reply(200, std::nullopt, "ok", {})},
  };
  for (const auto& row : rows) {
    // The second step is there to be noticed: if the client followed the Location up to its CR, it
    // would get the body "b" with status 200.
    RawServer srv({{row.head, true}, {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb", true}});
    HttpClient http;
    Seen seen;
    read_to_end(*http.start(get(srv.url("/a"))), seen);
    EXPECT_EQ(seen, row.expected) << row.name;
    // One request in each row also shows that a refused head is not asked for again.
    EXPECT_EQ(srv.requests(), 1) << row.name << ": the redirect was followed";
  }
}

}  // namespace
}  // namespace varnel::platform
