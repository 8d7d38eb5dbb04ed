/*
 * Drives a real bridge over loopback sockets and checks what it answers, what it refuses and how
 * it ends. The fixture wires a dispatcher, an event bus and a window registry into one bridge. A
 * request travels through the bridge's handler to a command registered in the dispatcher, and
 * emitted events travel from the bus to connected sockets. Well-formed requests use the shared
 * client helpers, while those that depend on exact bytes, split writes or unfinished headers write
 * to a socket directly. Handlers run outside the test's own thread, so a shared run counter tells
 * whether a request got as far as a command. Extra commands are registered before the bridge
 * starts.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "app/bridge_handler.hpp"
#include "core/json_text.hpp"
#include "bridge_client.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/windows.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace shell = varnel::platform::shell;
// The raw connections below write requests byte by byte and read what comes back.
namespace bnet = boost::asio;
namespace bbeast = boost::beast;
namespace bhttp = bbeast::http;

namespace {

// Member order matters: the bridge is declared after the dispatcher, bus and registry it is built
// on, so it would be destroyed before them even without TearDown.
class BridgeTest : public ::testing::Test {
 protected:
  // Two of the three commands count their runs; set_task_mode does not, so a test that relies on
  // the counter has to call one of the others.
  void SetUp() override {
    d.sync("get_tasks", [this](ipc::Call& c) -> Result<ojson> {
      ++runs;
      return ojson{{"args", to_ordered(c.args())}};
    });
    // The count goes up before the id is read, so a call with a bad id counts as a run too. A good
    // id still ends in the failure, which makes this the command for checking how errors travel.
    d.sync("delete_api_key", [this](ipc::Call& c) -> Result<ojson> {
      ++runs;
      c.arg<std::int64_t>("id");
      return fail("Failed to lock db");
    });
    d.sync("set_task_mode",
           [](ipc::Call& c) -> Result<ojson> { return ojson(c.opt<std::string>("mode").value_or("")); });
  }
  // The bridge goes first so that no request can add a worker while the list is being joined. A
  // worker still waiting on the release promise would block the join for good, so a test with a
  // blocked command must set that promise before it returns.
  void TearDown() override {
    bridge.reset();
    for (auto& t : workers) t.join();
  }

  // The directory and signal settings are overwritten whatever the caller passed; the other
  // options are kept. Port and token are read only after a successful start. A failed assertion
  // here leaves this function alone, and the calling test carries on.
  void start(shell::BridgeOptions opt = {}) {
    opt.info_dir = home.data_dir();
    opt.handle_signals = false;
    bridge = std::make_unique<shell::Bridge>(opt, app::bridge_handler(d), events, windows);
    ASSERT_TRUE(bridge->start());
    port = bridge->port();
    token = bridge->token();
  }

  TempHome home;
  // Guards the worker list, which grows when the dispatcher hands over a task and is read by the
  // test through workers_size().
  std::mutex workers_mu;
  std::vector<std::thread> workers;
  // Each task the dispatcher hands over gets a thread of its own, kept so that TearDown can join
  // it. A blocked task therefore holds up no other task.
  ipc::Dispatcher d{std::make_shared<ipc::StateRegistry>(), [this](std::function<void()> f) {
                      std::lock_guard lk(workers_mu);
                      workers.emplace_back(std::move(f));
                    }};
  platform::EventBus events;
  shell::WindowRegistry windows;
  std::unique_ptr<shell::Bridge> bridge;
  std::uint16_t port = 0;
  std::string token;
  // Atomic because handlers raise it while the test's thread reads it. Tests compare it with an
  // exact number, so a refused request that still ran its command would show.
  std::atomic<int> runs{0};
  // An asynchronous "start_mission" that answers `value` once the promise is set.
  std::promise<void>& add_blocked_async(const std::string& value) {
    // The future is shared because the handler is a copyable callable that may run more than once.
    // A promise gives out its future only once, so a second call of this helper in the same test
    // would throw.
    auto released = release_.get_future().share();
    d.async("start_mission", [released, value](ipc::Call&) -> Result<ojson> {
      released.wait();
      return ojson(value);
    });
    return release_;
  }
  // Held by the fixture so that the reference given out stays valid for the whole test.
  std::promise<void> release_;
  std::size_t workers_size() {
    std::lock_guard lk(workers_mu);
    return workers.size();
  }
};

TEST_F(BridgeTest, AnswersCommandsByTheirExactName) {
  start();
  // The keys are sent as b, a and expected as a, b: parsed objects compare by content here, so the
  // order of keys is not under test.
  auto ok = post_ipc(port, token, "get_tasks", R"({"b":1,"a":[true]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body), json::parse(R"({"ok":{"args":{"a":[true],"b":1}}})"));
  // An empty body counts as an object without arguments, not as an error.
  EXPECT_EQ(json::parse(post_ipc(port, token, "get_tasks", "").body)["ok"]["args"], json::object());
  EXPECT_EQ(json::parse(post_ipc(port, token, "delete_api_key", R"({"id":7})").body),
            json({{"error", "Failed to lock db"}}));
  // The number's written form decides: 7 is taken as an integer while 7.0 is refused, though both
  // have the same value. The text differs from the handler's own failure, so the handler ended
  // while reading the argument.
  EXPECT_EQ(json::parse(post_ipc(port, token, "delete_api_key", R"({"id":7.0})").body)["error"],
            "invalid args `id` for command `delete_api_key`: invalid type: floating point `7.0`, expected i64");

  // The name is percent-decoded once and then compared as it is, with no trimming, case folding or
  // prefix match: "get_tasks%20" is looked up as "get_tasks " with its trailing space. An unknown
  // command is still a 200 reply with the error in the body.
  for (auto [sent, name] :
       {std::pair{"Get_tasks", "Get_tasks"}, {"get_tasks%20", "get_tasks "}, {"get_task", "get_task"}}) {
    auto r = post_ipc(port, token, sent);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), json({{"error", fmt::format("Command {} not found", name)}})) << sent;
  }
}

TEST_F(BridgeTest, NonObjectBodyIsABytesPayload) {
  start();
  // Being valid JSON is not enough: an array and a string are treated like text that does not
  // parse. The string "mode" also shows that a body naming the key does not supply it.
  for (auto body : {"not json", "[1,2]", "\"mode\""}) {
    EXPECT_EQ(json::parse(post_ipc(port, token, "set_task_mode", body).body)["error"],
              "invalid args `mode` for command `set_task_mode`: command set_task_mode expected a value for key mode "
              "but the IPC call used a bytes payload")
        << body;
  }
  // The same kind of payload is no error for a command that asks for no key; it just sees empty
  // arguments.
  EXPECT_EQ(json::parse(post_ipc(port, token, "get_tasks", "[1]").body)["ok"]["args"], json::object());
}

TEST_F(BridgeTest, PrewrittenReplyTextGoesOutAsWritten) {
  // Larger than a socket buffer takes at once, so the pieces are written over several sends.
  std::string text = "[";
  // The accented letter takes two bytes in UTF-8, so a length counted in characters would come out
  // too small. With the brackets the text is 388,891 bytes long.
  for (int i = 0; i < 40000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\u00e9\"";
  text += "]";
  // The handler holds a reference to the local text, so it must not be called after this test body
  // returns. Both requests below are answered before that.
  d.sync("get_raw", [&text](ipc::Call&) -> Result<ojson> { return json_text::raw(text); });
  start();
  // The second round shows that sending the text once did not use it up or alter it.
  for (int round = 0; round < 2; ++round) {
    auto r = post_ipc(port, token, "get_raw");
    EXPECT_EQ(r.status, 200);
    // The 7 bytes are the wrapper: six for {"ok": and one for the closing brace, which makes
    // 388,898 in all.
    EXPECT_EQ(r.headers["Content-Length"], std::to_string(text.size() + 7));
    // Compared inside EXPECT_TRUE, so a mismatch does not print both bodies of almost 400 KB.
    EXPECT_TRUE(r.body == "{\"ok\":" + text + "}");
  }
  EXPECT_EQ(shell::reply_body(json_text::raw("[1]")), R"({"ok":[1]})");
  EXPECT_EQ(shell::reply_body(fail("no")), R"({"error":"no"})");
}

TEST_F(BridgeTest, BodiesAnsweredInOrderHoweverTheyArrive) {
  start();
  bnet::io_context io;
  bnet::ip::tcp::socket s(io);
  s.connect(bnet::ip::tcp::endpoint(bnet::ip::make_address_v4("127.0.0.1"), port));
  // The framing text has to bring its own line end; the \r\n after it is the blank line that
  // closes the header.
  auto head = [&](std::string_view framing) {
    return fmt::format("POST /ipc/get_tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}\r\n", token,
                       framing);
  };
  // Two requests in one write, a body sent after its header, a chunked body.
  const std::string first = head("Content-Length: 7\r\n") + R"({"n":1})" + head("Content-Length: 7\r\n") + R"({"n":2})";
  bnet::write(s, bnet::buffer(first));
  bnet::write(s, bnet::buffer(head("Content-Length: 7\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the header alone reaches the bridge first
  bnet::write(s, bnet::buffer(std::string(R"({"n":3})")));
  // The chunks split the body inside a key: three bytes {"n and four bytes ":4} join to {"n":4},
  // and the zero-length chunk ends it.
  bnet::write(s, bnet::buffer(head("Transfer-Encoding: chunked\r\n") + "3\r\n{\"n\r\n4\r\n\":4}\r\n0\r\n\r\n"));
  // One buffer serves all four reads. A read may take in bytes of the next answer, and a new
  // buffer for each read would lose them.
  bbeast::flat_buffer buf;
  for (int n = 1; n <= 4; ++n) {
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200) << n;
    // The n echoed in each answer ties it to its request, so answers in the wrong order fail here
    // even though all have status 200.
    EXPECT_EQ(json::parse(res.body()), json({{"ok", {{"args", {{"n", n}}}}}})) << n;
  }
  EXPECT_EQ(runs, 4);
}

TEST_F(BridgeTest, RefusedRequestsRunNothing) {
  start();
  auto own = fmt::format("http://127.0.0.1:{}", port);
  // Failed authorisation is expected as 401, while a Host or Origin that is not the bridge's own
  // gives 403. The token prefix is one character short of the full 64, so a comparison that stops
  // at the shorter length would accept it.
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"no token", {{"Authorization", ""}}, 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token prefix", {{"Authorization", "Bearer " + token.substr(0, 63)}}, 401},
      {"basic scheme", {{"Authorization", "Basic " + token}}, 401},
      {"foreign host", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403},
      {"rebinding host", {{"Host", "127.0.0.1.evil.example"}}, 403},
      {"no host", {{"Host", ""}}, 403},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"localhost origin", {{"Origin", fmt::format("http://localhost:{}", port)}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
  };
  // Each case is tried on a command, on a window close and on the event socket, since the checks
  // have to hold on all three routes.
  for (auto& c : cases) {
    auto r = http_request(port, token, HttpVerb::Post, "/ipc/get_tasks", "{}", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    auto wc = http_request(port, token, HttpVerb::Post, "/window/main/close", "", c.headers);
    EXPECT_EQ(wc.status, c.status) << c.what;
    // A refused event socket shows as an exception from the constructor, so there is no status to
    // compare.
    EXPECT_THROW(EventSocket(port, token, c.headers), std::exception) << c.what;
  }
  EXPECT_EQ(runs, 0);
  // The window is still registered, so none of the refused close requests took effect.
  EXPECT_EQ(windows.labels(), std::vector<std::string>{"main"});

  // Host may be localhost or leave out the port, yet a localhost Origin is refused above: the two
  // headers follow different rules. The accepted Origin is the loopback address with the bridge's
  // port.
  for (const auto& h : std::vector<std::map<std::string, std::string>>{
           {{"Origin", own}}, {{"Host", "localhost"}}, {{"Host", "127.0.0.1"}}})
    EXPECT_EQ(http_request(port, token, HttpVerb::Post, "/ipc/get_tasks", "{}", h).status, 200);
  EXPECT_EQ(runs, 3);
}

// Sends `text` as it stands on a new connection and returns the answer's status (0 when
// the connection ended without one).
int raw_status(std::uint16_t port, const std::string& text) {
  bnet::io_context io;
  bbeast::tcp_stream s(io);
  bbeast::error_code ec;
  s.connect(bnet::ip::tcp::endpoint(bnet::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return 0;
  // A write error is not looked at: the bridge may have answered and closed before taking all the
  // bytes, and the read that follows replaces the error code with its own result.
  bnet::write(s, bnet::buffer(text), ec);
  bbeast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res, ec);
  return ec ? 0 : static_cast<int>(res.result_int());
}

TEST_F(BridgeTest, RepeatedHostOrOriginIsABadRequest) {
  start();
  std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  std::string origin = fmt::format("Origin: http://127.0.0.1:{}\r\n", port);
  std::string rest = "Authorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n{}";
  // The body is two bytes long, matching the Content-Length in the shared tail, so only the
  // repeated headers tell the cases apart.
  auto request = [&](const std::string& headers) { return "POST /ipc/get_tasks HTTP/1.1\r\n" + headers + rest; };
  struct {
    const char* what;
    std::string headers;
    int status;
  } cases[] = {
      {"one of each", host + origin, 200},
      {"two hosts, the first ours", host + "Host: evil.example\r\n", 400},
      {"two hosts, both ours", host + host, 400},
      {"two origins, the first ours", host + origin + "Origin: http://evil.example\r\n", 400},
      {"two origins, both ours", host + origin + origin, 400},
  };
  for (auto& c : cases) EXPECT_EQ(raw_status(port, request(c.headers)), c.status) << c.what;
  // Only the first case reaches the command. A repeated header is refused even when both copies
  // are identical and acceptable.
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, DeepJsonIsRefusedBeforeItIsBuilt) {
  start();
  // Builds one object around the given number of arrays, so the depth is one more than the
  // argument: 511 gives 512, the deepest accepted, and 512 gives 513.
  auto nested = [](int depth) { return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  auto r = post_ipc(port, token, "get_tasks", nested(511));  // 512 with the outer object
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(runs, 1);
  // The second body never closes its brackets, so it is no valid JSON, yet it is refused for its
  // depth instead of passing as a bytes payload. In the third, the brackets inside the string do
  // not count, which leaves 1 + 600 = 601 levels.
  for (const std::string& body :
       {nested(512), std::string(100000, '['), R"({"s":"]]]]","t":)" + std::string(600, '[')}) {
    r = post_ipc(port, token, "get_tasks", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 20);
    EXPECT_EQ(json::parse(r.body)["error"], "Request body is nested deeper than 512 levels");
  }
  EXPECT_EQ(runs, 1);
  // Brackets in strings do not nest, and text that is no JSON stays a bytes payload.
  EXPECT_EQ(post_ipc(port, token, "get_tasks", R"({"s":")" + std::string(600, '[') + "\"}").status, 200);
  // The leading x means the text cannot be JSON, so its 600 brackets are not held against it and
  // the command runs with empty arguments.
  EXPECT_EQ(json::parse(post_ipc(port, token, "get_tasks", "x" + std::string(600, '[')).body)["ok"]["args"],
            json::object());
  EXPECT_EQ(runs, 3);
}

// A connection that sent part of a header and holds on.
std::unique_ptr<bnet::ip::tcp::socket> half_open(bnet::io_context& io, std::uint16_t port) {
  // The caller has to keep the returned pointer, since destroying it closes the connection, and
  // the io_context must outlive the socket.
  auto s = std::make_unique<bnet::ip::tcp::socket>(io);
  s->connect(bnet::ip::tcp::endpoint(bnet::ip::make_address_v4("127.0.0.1"), port));
  // Only the request line is sent. Without the blank line that ends a header, the bridge has to go
  // on waiting.
  bnet::write(*s, bnet::buffer(std::string("POST /ipc/get_tasks HTTP/1.1\r\n")));
  return s;
}

// True when the bridge ends the connection without an answer within a few seconds
// (the tests that use it keep the header time limit far longer).
bool ended_unanswered(bnet::ip::tcp::socket& s) {
  timeval limit{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char c;
  bbeast::error_code ec;
  s.read_some(bnet::buffer(&c, 1), ec);
  // Both codes mean the other side closed. A close with received bytes still unread can arrive as
  // a reset instead of an orderly end. If a byte of an answer arrives, the code is clear and the
  // result is false.
  return ec == bnet::error::eof || ec == bnet::error::connection_reset;
}

TEST_F(BridgeTest, AtTheCapTheLongestWaitingHeaderMakesRoom) {
  shell::BridgeOptions opt;
  opt.max_connections = 3;
  // Far longer than the test takes, so a connection that ends early was closed to make room and
  // not by the time limit.
  opt.header_timeout = std::chrono::seconds(60);
  start(opt);
  bnet::io_context io;
  std::vector<std::unique_ptr<bnet::ip::tcp::socket>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(half_open(io, port));
    // Each one has reached the bridge before the next comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The fourth connection against a cap of three, so one of those held has to go: the first, which
  // has waited longest.
  auto extra = half_open(io, port);
  EXPECT_TRUE(ended_unanswered(*held[0]));
  // The newcomer was let in: finishing its request gets an answer.
  bnet::write(*extra,
              bnet::buffer("Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n{}"));
  bbeast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(*extra, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, AFloodOfHalfOpenConnectionsDoesNotKeepAuthorisedCallsOut) {
  shell::BridgeOptions opt;
  opt.max_connections = 16;
  opt.header_timeout = std::chrono::seconds(60);
  start(opt);
  bnet::io_context io;
  std::vector<std::unique_ptr<bnet::ip::tcp::socket>> flood;
  // No pauses here, unlike the test above: 300 connections against a cap of 16 keep the bridge
  // full, and each authorised call below has to displace a waiting one to get in.
  for (int i = 0; i < 300; ++i) flood.push_back(half_open(io, port));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(post_ipc(port, token, "get_tasks").status, 200) << i;
  EXPECT_EQ(runs, 20);
  // The flood went in arrival order: the first of it is long closed.
  EXPECT_TRUE(ended_unanswered(*flood.front()));
}

TEST_F(BridgeTest, BeyondTheCapOfBusyConnectionsANewOneIsClosedAtOnce) {
  shell::BridgeOptions opt;
  opt.max_connections = 3;
  opt.header_timeout = std::chrono::seconds(60);
  start(opt);
  // Event sockets wait for no header, so none of them is closed to make room.
  std::vector<std::unique_ptr<EventSocket>> sockets;
  // These three fill the cap with connections that may not be displaced, so the newcomer is the
  // one to be closed.
  for (int i = 0; i < 3; ++i) sockets.push_back(std::make_unique<EventSocket>(port, token));
  bnet::io_context io;
  auto extra = half_open(io, port);
  EXPECT_TRUE(ended_unanswered(*extra));
  sockets.pop_back();
  // The freed place is taken again once the bridge has seen the close.
  int status = 0;
  // The bridge notices the close in its own time, so the call is repeated up to 500 times with 20
  // ms between tries, about ten seconds of waiting in all. The loop stops at the first 200.
  for (int i = 0; i < 500 && status != 200; ++i) {
    try {
      status = post_ipc(port, token, "get_tasks").status;
    } catch (const std::exception&) {  // still refused: the write found the socket closed
    }
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(BridgeTest, AnUnfinishedHeaderIsClosedAfterTheTimeLimit) {
  shell::BridgeOptions opt;
  opt.header_timeout = std::chrono::milliseconds(200);
  start(opt);
  bnet::io_context io;
  bnet::ip::tcp::socket s(io);
  s.connect(bnet::ip::tcp::endpoint(bnet::ip::make_address_v4("127.0.0.1"), port));
  // The header lines are complete but the closing blank line is missing, so sending some valid
  // fields does not satisfy the limit.
  bnet::write(s, bnet::buffer(std::string("POST /ipc/get_tasks HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  char c;
  bbeast::error_code ec;
  s.read_some(bnet::buffer(&c, 1), ec);  // the bridge ends it; no answer comes first
  EXPECT_TRUE(ec == bnet::error::eof || ec == bnet::error::connection_reset) << ec.message();
  EXPECT_EQ(runs, 0);
  // A complete request on another connection is not affected by the limit.
  EXPECT_EQ(post_ipc(port, token, "get_tasks").status, 200);
}

TEST_F(BridgeTest, RoutesAndLimits) {
  shell::BridgeOptions opt;
  // Small enough for the 2,008-byte body below to exceed it and be answered with 413.
  opt.body_limit = 1024;
  start(opt);
  EXPECT_EQ(http_request(port, token, HttpVerb::Get, "/ipc/get_tasks").status, 405);
  EXPECT_EQ(http_request(port, token, HttpVerb::Post, "/nothing").status, 404);
  // A plain GET lacks the WebSocket upgrade, so the route exists but asks for one.
  EXPECT_EQ(http_request(port, token, HttpVerb::Get, "/events").status, 426);
  EXPECT_EQ(post_ipc(port, token, "get_tasks", R"({"x":")" + std::string(2000, 'a') + "\"}").status, 413);
  std::map<std::string, std::string> big;
  // Ten fields of 8,000 bytes make about 80,000 bytes of header, which is refused as 431 apart
  // from the body limit.
  for (int i = 0; i < 10; ++i) big["X-Big-" + std::to_string(i)] = std::string(8000, 'h');
  EXPECT_EQ(http_request(port, token, HttpVerb::Post, "/ipc/get_tasks", "{}", big).status, 431);
  EXPECT_EQ(runs, 0);
}

TEST_F(BridgeTest, BridgeFileIsPrivateAndRemovedAtExit) {
  start();
  auto file = home.data_dir() / "bridge.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  std::ifstream in(file);
  auto info = ojson::parse(in);
  // Compared as text in an order-keeping type, so the order of the two keys counts here: port,
  // then token.
  EXPECT_EQ(info.dump(), fmt::format(R"({{"port":{},"token":"{}"}})", port, token));
  EXPECT_EQ(token.size(), 64u);
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    EXPECT_EQ(e.path().filename(), "bridge.json");  // no temporary file left behind

  // An exit code other than zero shows that wait() hands back the code given to request_exit. Once
  // it returns, the file must be gone and the port closed.
  bridge->request_exit(3);
  EXPECT_EQ(bridge->wait(), 3);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Status 0 is how the client helper reports a request that got no answer.
  EXPECT_EQ(http_request(port, token, HttpVerb::Post, "/ipc/get_tasks").status, 0) << "still listening";
}

// Two bridges in one HOME: one that keeps a live owner's bridge.json writes none and
// removes none; an app that replaced the file is not robbed of it when the first ends.
TEST_F(BridgeTest, ALiveBridgeFileIsLeftToItsOwner) {
  start();
  const auto file = home.data_dir() / "bridge.json";
  const std::string app_file = slurp(file);
  // Starts another bridge on the same directory, dispatcher, bus and registry, so the two compete
  // only for the file. The start is checked with EXPECT because ASSERT cannot be used in a lambda
  // that returns a value.
  auto second = [&](bool keep) {
    shell::BridgeOptions o;
    o.info_dir = home.data_dir();
    o.handle_signals = false;
    o.keep_live_bridge_file = keep;
    auto b = std::make_unique<shell::Bridge>(o, app::bridge_handler(d), events, windows);
    EXPECT_TRUE(b->start());
    return b;
  };
  {
    auto headless = second(true);
    EXPECT_EQ(slurp(file), app_file) << "replaced while the app runs";
    headless->request_exit(0);
    headless->wait();
  }
  EXPECT_EQ(slurp(file), app_file) << "removed at the headless run's exit";

  // A file whose port takes no connection is stale: a keeping bridge writes its own.
  std::ofstream(file) << R"({"port":1,"token":"stale"})";
  {
    auto headless = second(true);
    auto info = json::parse(slurp(file));
    // The token tells whose file it is: the stale one has been replaced by this bridge's own,
    // which is why this bridge also removes it when it exits.
    EXPECT_EQ(info["token"], headless->token());
    headless->request_exit(0);
    headless->wait();
    EXPECT_FALSE(std::filesystem::exists(file));
  }

  // Another app replaces the file; the first app's exit leaves the newer one in place.
  auto other = second(false);
  const std::string other_file = slurp(file);
  EXPECT_EQ(json::parse(other_file)["token"], other->token());
  // The first bridge wrote a file at this path, but the one there now carries another token, so
  // its exit must not remove it.
  bridge->request_exit(0);
  bridge->wait();
  EXPECT_EQ(slurp(file), other_file);
  other->request_exit(0);
  other->wait();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(BridgeTest, ClosingMainRunsTheCloseRule) {
  start();
  std::promise<std::string> closed;
  // A promise can be set only once, so the rule may run a single time here. The request for the
  // unknown window must end in 404 without reaching it.
  windows.on_close_requested([&](const std::string& label) { closed.set_value(label); });
  EXPECT_EQ(http_request(port, token, HttpVerb::Post, "/window/other/close").status, 404);
  auto r = http_request(port, token, HttpVerb::Post, "/window/main/close");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json({{"ok", nullptr}}));
  // Waits until the callback has run, which need not be before the reply is received.
  EXPECT_EQ(closed.get_future().get(), "main");
}

TEST_F(BridgeTest, EventsArriveInEmissionOrder) {
  start();
  // Both sockets connect before the first emit, so each one is due the whole sequence from n = 0.
  EventSocket a(port, token), b(port, token);
  std::thread t1([&] {
    for (int i = 0; i < 300; ++i) events.emit("task-update", ojson{{"n", i}});
  });
  // Nothing is read until all 300 events are emitted, so they have to wait in queues and buffers
  // without being lost or reordered.
  t1.join();
  for (auto* s : {&a, &b})
    for (int i = 0; i < 300; ++i) {
      auto m = s->next();
      ASSERT_TRUE(m);
      EXPECT_EQ(ojson::parse(*m), (ojson{{"event", "task-update"}, {"payload", {{"n", i}}}}));
    }
}

TEST_F(BridgeTest, SlowClientIsCutOffWithoutHoldingEmitters) {
  shell::BridgeOptions opt;
  opt.event_queue_limit = 4;
  start(opt);
  EventSocket slow(port, token);
  std::string big(16 << 10, 'x');
  // 1,000 events of 16 KiB come to almost 16 MiB, far more than a queue of four and the socket
  // buffers are expected to take. The loop reads nothing, so it could not finish if emit waited
  // for the client.
  for (int i = 0; i < 1000; ++i) events.emit("agent-token", ojson{{"n", i}, {"text", big}});
  int got = 0;
  while (slow.next()) ++got;
  // What was already on its way may still be read; the stream then ends before the full count
  // because the bridge closed the connection.
  EXPECT_LT(got, 1000);
  // Cutting off one client leaves the bus and the bridge working for the next.
  EventSocket fresh(port, token);
  events.emit("after", ojson::object());
  EXPECT_EQ(ojson::parse(*fresh.next())["event"], "after");
}

TEST_F(BridgeTest, RunningAsyncCommandDoesNotDelayASyncOne) {
  auto& release = add_blocked_async("done");
  start();
  auto slow = std::async(std::launch::async, [&] { return post_ipc(port, token, "start_mission"); });
  for (int i = 0; i < 8; ++i) EXPECT_EQ(post_ipc(port, token, "get_tasks").status, 200);
  // The first request is still unanswered after eight others were served. The promise is set only
  // below, so its command cannot have finished.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(json::parse(slow.get().body), json({{"ok", "done"}}));
}

TEST_F(BridgeTest, StopsWithACommandStillRunning) {
  auto& release = add_blocked_async("late");
  start();
  std::thread client([&] { post_ipc(port, token, "start_mission"); });
  // Without this wait the bridge could stop before the command had begun, and the test would pass
  // without covering a running one.
  EXPECT_TRUE(varnel::testing::eventually([&] { return workers_size() > 0; }));
  bridge->request_exit(0);
  EXPECT_EQ(bridge->wait(), 0);
  // The bridge is destroyed while the worker is still blocked; setting the promise earlier would
  // let the command finish first. TearDown joins that worker afterwards.
  bridge.reset();
  release.set_value();  // the late answer finds no session and is dropped
  client.join();
}

}  // namespace
