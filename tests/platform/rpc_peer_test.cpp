// The JSON-RPC peer over a scripted child in newline-delimited messages: replies matched
// by id, the child's own requests answered, notifications with their place, the message
// bound of a wait, a line that is not JSON, and the ends of the stream and of the input.
#include "platform/rpc_peer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace varnel::platform {
namespace {

using namespace std::chrono_literals;

// The child runs `script` (python) with a helper `send(obj)` and `recv()` over its pipes.
Child scripted(const std::string& script) {
  // Each send flushes because Python buffers a piped stdout in blocks: without it a message could
  // sit in the child while both sides wait. At end of input readline gives an empty string, which
  // json.loads rejects, so a script stuck in recv() ends instead of hanging.
  const std::string prelude =
      "import json, sys\n"
      "def send(o):\n"
      "    sys.stdout.write(json.dumps(o) + '\\n'); sys.stdout.flush()\n"
      "def recv():\n"
      "    return json.loads(sys.stdin.readline())\n";
  SpawnOptions o;
  o.err = Stdio::null;
  auto c = spawn_process(Command::program({"/usr/bin/python3", "-c", prelude + script}), o);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return std::move(*c);
}

// Filled by the notification handler and read by the test body, hence the mutex. The handlers keep
// a reference to it, so declare it before the peer, which is then destroyed first.
struct Received {
  std::mutex mu;
  std::vector<std::pair<json, std::uint64_t>> notes;
};

// The request handler's value becomes the "result" of the answer; nullopt makes the peer answer
// with error -32601. Here only "ask" has a result, its own params under "echo".
RpcHandlers handlers(Received& seen) {
  return {[](const json& req) -> std::optional<json> {
            if (req["method"] == "ask") return json{{"echo", req["params"]}};
            return std::nullopt;
          },
          [&seen](const json& n, std::uint64_t seq) {
            std::lock_guard g(seen.mu);
            seen.notes.emplace_back(n, seq);
          }};
}

// The child holds back its reply until it has read both answers, so the request can finish only if
// the peer serves the child's requests during the wait. The stray id, 7 above the real one, must
// not end the wait. The closing readline keeps the child's output open after the reply.
TEST(RpcPeer, RepliesByIdWithTheChildsRequestsAnsweredOnTheWay) {
  Received seen;
  RpcPeer peer(scripted("r = recv()\n"
                        "send({'jsonrpc': '2.0', 'method': 'note', 'params': 1})\n"
                        "print('not json', flush=True)\n"
                        "send({'jsonrpc': '2.0', 'id': 'a', 'method': 'ask', 'params': [r['id'], r['params']]})\n"
                        "send({'jsonrpc': '2.0', 'id': 'b', 'method': 'other'})\n"
                        "a, b = recv(), recv()\n"
                        "send({'jsonrpc': '2.0', 'id': r['id'] + 7, 'result': 'stray'})\n"
                        "send({'jsonrpc': '2.0', 'id': r['id'], 'result': [a, b]})\n"
                        "sys.stdin.readline()\n"),
               line_framing(), handlers(seen), 500ms);
  auto r = peer.request("go", json{{"x", 1}}, 10s, CancelToken::never());
  ASSERT_EQ(r.kind, RpcReply::Kind::reply) << r.error;
  // The echo carries the id and params the child saw, so this also pins the first request's id to
  // 1.
  EXPECT_EQ(r.message["result"][0], (json{{"id", "a"}, {"jsonrpc", "2.0"}, {"result", {{"echo", {1, {{"x", 1}}}}}}}));
  EXPECT_EQ(r.message["result"][1],
            (json{{"error", {{"code", -32601}, {"message", "Method not found"}}}, {"id", "b"}, {"jsonrpc", "2.0"}}));
  std::lock_guard g(seen.mu);
  ASSERT_EQ(seen.notes.size(), 1u);
  EXPECT_EQ(seen.notes[0].first["method"], "note");
  // Places count from 1, and the note is the first message the child sends.
  EXPECT_EQ(seen.notes[0].second, 1u);
  // The reply is the sixth message: the note, the bad line, two requests, the stray reply.
  EXPECT_EQ(peer.messages_read(peer.lock()), 6u);
}

TEST(RpcPeer, AWaitEndsAtItsBoundTheStreamsEndOrItsLimit) {
  struct Case {
    const char* name;
    std::string script;
    // Highest message count at which a reply is still accepted; unset means no bound.
    std::optional<std::uint64_t> within;
    std::chrono::milliseconds limit;
    RpcReply::Kind kind;
  };
  // Three notifications come before any reply, which makes that reply message 4: a bound of 3
  // misses it and a bound of 4 takes it.
  const std::string noise = "r = recv()\nfor i in range(3): send({'jsonrpc': '2.0', 'method': 'n'})\n";
  // Scripts ending in a readline stay alive with their output open, so the bound or the limit ends
  // the wait, not the end of the stream. Only "output ends" exits right after the request.
  const std::vector<Case> cases = {
      {"bound passed", noise + "sys.stdin.readline()\n", 3, 10s, RpcReply::Kind::unanswered},
      {"reply past the bound", noise + "send({'jsonrpc': '2.0', 'id': r['id'], 'result': 1})\nsys.stdin.readline()\n",
       3, 10s, RpcReply::Kind::unanswered},
      {"reply at the bound", noise + "send({'jsonrpc': '2.0', 'id': r['id'], 'result': 1})\nsys.stdin.readline()\n", 4,
       10s, RpcReply::Kind::reply},
      {"output ends", "recv()\n", std::nullopt, 10s, RpcReply::Kind::ended},
      {"silence", "sys.stdin.readline(); sys.stdin.readline()\n", std::nullopt, 200ms, RpcReply::Kind::timed_out},
  };
  for (const auto& c : cases) {
    Received seen;
    // A fresh peer for each case starts the message count again.
    RpcPeer peer(scripted(c.script), line_framing(), handlers(seen), 500ms);
    auto r = peer.request("go", json::object(), c.limit, CancelToken::never(), c.within);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    if (c.kind == RpcReply::Kind::ended) {
      EXPECT_EQ(r.error, "") << "a clean end has no reason";
    }
  }
}

TEST(RpcPeer, ACancelledWaitAndAClosedInput) {
  Received seen;
  // This child reads until its input closes and never writes, so during the first request only the
  // cancel, well before the 10 s limit, can end the wait.
  RpcPeer peer(scripted("sys.stdin.read()\n"), line_framing(), handlers(seen), 500ms);
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto r = peer.request("go", json::object(), 10s, token);
  canceller.join();
  EXPECT_EQ(r.kind, RpcReply::Kind::cancelled);
  // From here both calls report the closed input as no_input, not as an ended stream or a timeout.
  peer.close_input();
  auto late = peer.request("go", json::object(), 10s, CancelToken::never());
  EXPECT_EQ(late.kind, RpcReply::Kind::no_input);
  EXPECT_EQ(peer.notify("n", json::object()).kind, RpcSent::Kind::no_input);
}

}  // namespace
}  // namespace varnel::platform
