/*
 * Drives HttpClient against a scripted server and checks what the caller gets back and, in some
 * tests, what reached the server. A reply is scripted for a path before the request that takes it.
 * Whole exchanges go through send, while the tests of streaming, early ends and cancelling hold a
 * transfer from start, wait for its headers and then pull the body. A stalled reply stays open
 * until release_stalls, so a result seen before that call cannot have depended on the rest of the
 * body.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_llm_server.hpp"

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeLlmServer;
namespace fk = varnel::testing;

// The three headers are given in a fixed order, which the first test looks for again on the
// server's side.
HttpRequest post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"X-Title", "Varnel"}};
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, SendsHeadersInOrderWithoutExpectAndReadsTheReply) {
  FakeLlmServer srv;
  srv.script("/v1/x", fk::json_reply({{"ok", true}}, 201));
  HttpClient http;
  std::string big(100000, 'a');  // large enough that curl would otherwise ask for 100-continue
  auto r = http.send(post(srv.base_url() + "/v1/x", big));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->head.header("content-type"), "application/json");
  EXPECT_EQ(json::parse(r->body)["ok"], true);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body.size(), big.size());
  EXPECT_FALSE(reqs[0].header("Expect"));
  // Other headers, such as Host, may be sent as well, so just the three from post are picked out.
  // Names are compared with their case, so a client that changed it would fail here too.
  std::vector<std::string> ours;
  for (const auto& [k, v] : reqs[0].headers)
    if (k == "Authorization" || k == "Content-Type" || k == "X-Title") ours.push_back(k);
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "Content-Type", "X-Title"}));
}

// Bodies on either side of what goes out with the headers, and past the largest upload
// buffer, arrive whole and in order.
TEST(HttpClient, SendsBodiesOfEverySizeWhole) {
  FakeLlmServer srv;
  HttpClient http;
  // The last size, 3 << 20, is 3145728 bytes.
  for (std::size_t n : {std::size_t{65536}, std::size_t{65537}, std::size_t{100000}, std::size_t{3 << 20}}) {
    std::string body(n, '\0');
    // The letters step by 7, and i / 4096 shifts the pattern once more in every 4096-byte block:
    // byte 0 is 'a', byte 4096 is 'v'. A block that is repeated or swapped with its neighbour
    // therefore changes the content, which a uniform body would hide.
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    srv.script("/v1/x", fk::json_reply({{"ok", true}}));
    auto r = http.send(post(srv.base_url() + "/v1/x", body));
    ASSERT_TRUE(r) << n << ": " << r.error().message;
    EXPECT_EQ(r->head.status, 200) << n;
    auto reqs = srv.requests();
    ASSERT_FALSE(reqs.empty());
    // The bodies are compared outside EXPECT_EQ so that a failure prints two sizes and not
    // megabytes of text. The server keeps the requests of earlier rounds, so the latest is at the
    // back.
    EXPECT_TRUE(reqs.back().body == body) << n << " bytes sent, " << reqs.back().body.size() << " arrived";
  }
}

TEST(HttpClient, StreamsPiecesAsTheyArrive) {
  FakeLlmServer srv;
  // The rest of the body is held back until released, so the first piece can only
  // arrive on its own.
  srv.script("/s", fk::sse({fk::raw("one"), fk::stall()}));
  HttpClient http;
  auto t = http.start(post(srv.base_url() + "/s", "{}"));
  auto head = t->wait_headers(30s, CancelToken());
  ASSERT_TRUE(head);
  auto p1 = t->next(30s, CancelToken());
  EXPECT_EQ(p1.kind, BodyPiece::Data);
  EXPECT_EQ(p1.data, "one");
  srv.release_stalls();

  srv.script("/s", fk::sse({fk::raw("one"), fk::raw("two")}));
  auto whole = http.start(post(srv.base_url() + "/s", "{}"));
  ASSERT_TRUE(whole->wait_headers(30s, CancelToken()));
  // The server's two writes may arrive as one piece or as two, so only the joined text is
  // compared.
  std::string pulled;
  for (auto p = whole->next(30s, CancelToken()); p.kind == BodyPiece::Data; p = whole->next(30s, CancelToken()))
    pulled += p.data;
  EXPECT_EQ(pulled, "onetwo");

  srv.script("/s", fk::sse({fk::raw("a"), fk::raw("b")}));
  std::string seen;
  // The callback has been given the whole body by the time stream returns, so `seen` needs no
  // further wait.
  auto h = http.stream(post(srv.base_url() + "/s", "{}"), [&](std::string_view c) { seen += c; });
  ASSERT_TRUE(h);
  EXPECT_EQ(seen, "ab");
}

// A body ended after its first bytes gives those and then its end, at once: the rest is
// neither waited for nor kept, and the connection goes with the transfer.
TEST(HttpClient, EndsABodyAfterItsFirstBytesWhenAsked) {
  // Both counts start at the beginning of the body. With 3000 bytes read and an end at 4000, just
  // 1000 more may come.
  struct Row {
    const char* name;
    std::vector<fk::SseStep> steps;
    std::size_t read_first;  // bytes read before the end is set
    std::size_t end_after;
    std::string expected;
  };
  const std::string a(3000, 'a'), b(3000, 'b');
  const std::vector<Row> rows = {
      {"ended before any is read", {fk::raw(a), fk::stall()}, 0, 1000, std::string(1000, 'a')},
      {"a piece read before",
       {fk::raw(a), fk::delay(200ms), fk::raw(b), fk::stall()},
       3000,
       4000,
       a + std::string(1000, 'b')},
      {"more read already than it may give", {fk::raw(a), fk::delay(200ms), fk::raw(b), fk::stall()}, 3000, 10, a},
      {"a body shorter than the end", {fk::raw(a), fk::raw(b)}, 0, 100000, a + b},
      {"a body as long as the end", {fk::raw(a), fk::raw(b)}, 0, 6000, a + b},
  };
  for (const auto& row : rows) {
    FakeLlmServer srv;
    auto reply = fk::sse(row.steps);
    // An error reply's body is handed over and cut short like that of a success.
    reply.status = 500;
    srv.script("/e", reply);
    HttpClient http;
    auto t = http.start(post(srv.base_url() + "/e", "{}"));
    ASSERT_TRUE(t->wait_headers(30s, CancelToken())) << row.name;
    std::string got;
    // Pieces have no fixed size, so pulling goes on until enough has come. The delay in the rows
    // that read first holds back the second block, so that `got` is exactly the 3000 bytes of `a`
    // when the end is set.
    while (got.size() < row.read_first) {
      auto p = t->next(30s, CancelToken());
      ASSERT_EQ(p.kind, BodyPiece::Data) << row.name;
      got += p.data;
    }
    // An end that already lies behind what was read takes nothing back: with 3000 bytes read and
    // an end at 10, the caller keeps the 3000 and read_all adds an empty string.
    t->end_body_after(row.end_after);
    auto rest = t->read_all(30s, CancelToken());
    ASSERT_TRUE(rest) << row.name << ": " << rest.error().message;
    EXPECT_EQ(got + *rest, row.expected) << row.name;
    EXPECT_EQ(t->next(30s, CancelToken()).kind, BodyPiece::End) << row.name;
    // Released only after the checks, so in the stalled rows the end was reported while the server
    // still held the body open.
    srv.release_stalls();
  }
}

TEST(HttpClient, CancelWakesAWaitAtOnce) {
  FakeLlmServer srv;
  srv.script("/h", fk::stall_headers());
  srv.script("/b", fk::sse({fk::raw("x"), fk::stall()}));
  HttpClient http;
  for (std::string path : {"/h", "/b"}) {
    CancelToken tok;
    // The thread cancels its own copy of the token. Copies share their state, so the waits below
    // see it through the original.
    std::thread canceller([tok] {
      std::this_thread::sleep_for(100ms);
      tok.cancel();
    });
    auto t = http.start(post(srv.base_url() + path, "{}"));
    auto start = std::chrono::steady_clock::now();
    // The waits have no limit (headers) or a long one (body): only the cancel ends them.
    if (path == "/h") {
      auto h = t->wait_headers(std::nullopt, tok);
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().kind, HttpErrorKind::Cancelled);
    } else {
      // The headers and the first piece have to arrive within the 100 ms before the cancel, so
      // that it falls into the long wait after them.
      ASSERT_TRUE(t->wait_headers(5s, tok));
      EXPECT_EQ(t->next(5s, tok).kind, BodyPiece::Data);
      // While the body is read, a cancel comes back as a kind of piece; during the wait for
      // headers it is an error.
      EXPECT_EQ(t->next(60s, tok).kind, BodyPiece::Cancelled);
    }
    // Thirty seconds leaves a slow machine plenty of room, yet is half the 60 s body wait, so a
    // wait that simply ran out would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << path;
    canceller.join();
  }
}

TEST(HttpClient, LimitsAndFailures) {
  FakeLlmServer srv;
  srv.script("/h", fk::stall_headers());
  srv.script("/broken", fk::sse({fk::raw("ok"), fk::broken_chunk()}));
  HttpClient http;

  auto req = post(srv.base_url() + "/h", "{}");
  // This limit belongs to the request as a whole, unlike the limits given to each wait on a
  // transfer.
  req.timeout = 200ms;
  auto r = http.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);

  auto t = http.start(post(srv.base_url() + "/broken", "{}"));
  ASSERT_TRUE(t->wait_headers(5s, CancelToken()));
  EXPECT_EQ(t->next(5s, CancelToken()).data, "ok");
  // Bytes that came before the break are delivered first. The break is then reported once, with a
  // text, and later pulls give End.
  auto bad = t->next(5s, CancelToken());
  EXPECT_EQ(bad.kind, BodyPiece::Error);
  EXPECT_FALSE(bad.error.empty());
  EXPECT_EQ(t->next(5s, CancelToken()).kind, BodyPiece::End);

  // Refused connection, and schemes other than http and https.
  for (std::string url : {"http://127.0.0.1:1/x", "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto f = http.send(post(url, ""));
    ASSERT_FALSE(f) << url;
    EXPECT_EQ(f.error().kind, HttpErrorKind::Failed) << url;
  }
}

TEST(HttpClient, SendsMultipartForms) {
  FakeLlmServer srv;
  srv.script("/up", fk::json_reply({{"ok", true}}));
  HttpClient http;
  HttpRequest req;
  req.method = "POST";
  req.url = srv.base_url() + "/up";
  // Each part is a name, its content, a file name and a type, the last two empty for a plain
  // field. The \x01 byte shows that content need not be text.
  req.multipart = {{"purpose", "test", "", ""}, {"file", "abc\x01", "a.bin", "application/octet-stream"}};
  ASSERT_TRUE(http.send(req));
  auto got = srv.requests().at(0);
  // The header also carries the boundary, which is not known in advance, so the type is searched
  // for and not compared whole.
  EXPECT_NE(got.header("Content-Type")->find("multipart/form-data"), std::string::npos);
  EXPECT_NE(got.body.find("name=\"purpose\""), std::string::npos);
  EXPECT_NE(got.body.find("filename=\"a.bin\""), std::string::npos);
  EXPECT_NE(got.body.find("abc\x01"), std::string::npos);
}

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(status_line(404), "404 Not Found");
  EXPECT_EQ(status_line(503), "503 Service Unavailable");
  // A code without a known phrase gives the number alone, with no trailing space.
  EXPECT_EQ(status_line(299), "299");
  EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
}

}  // namespace
}  // namespace varnel::platform
