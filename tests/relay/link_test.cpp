#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "core/hash.hpp"
#include "relay/handshake.hpp"
#include "relay/link.hpp"
#include "relay/snapshot.hpp"
#include "relay/service.hpp"
#include "relay_fixture.hpp"
#include "support/relay/fake_relay.hpp"
#include "support/wait.hpp"

namespace varnel::relay {
namespace {

using namespace std::chrono_literals;
using varnel::testing::eventually;
using varnel::testing::relay_fake::account_user;
using varnel::testing::relay_fake::FakeAccounts;
using varnel::testing::relay_fake::FakeRelay;

// The link on its own task over the service's queue, with a handler that records frames.
class LinkTest : public testing::RelayTest {
 public:
  LinkTest() { service->open_queue(); }
  ~LinkTest() override { stop(); }

  void start(const Timeouts& t) {
    task = platform::spawn_task("relay-link-test", platform::CancelToken(),
                                [this, t](const platform::CancelToken& tok) { relay_link(*service, handler, t, tok); });
  }
  void stop() {
    if (task.valid()) {
      task.cancel();
      task.join();
    }
  }
  std::vector<json> handled() {
    std::lock_guard lk(mu);
    return frames;
  }

  std::mutex mu;
  std::vector<json> frames;
  PhoneFrameHandler handler = [this](RelayService&, const json& f) {
    std::lock_guard lk(mu);
    frames.push_back(f);
  };
  platform::TaskHandle task;
  FakeRelay relay;
};

Timeouts fast() { return Timeouts{}.scaled(0.01); }

TEST_F(LinkTest, WithoutPhoneOrWindowItStoresARandomTokenAndWaitsForAReconnect) {
  set("relay_url", relay.url());
  start(fast());
  ASSERT_TRUE(eventually([&] { return has("relay_token"); }));
  const auto token = get("relay_token");
  EXPECT_TRUE(testing::is_lower_hex(token, 32)) << token;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay.attempts(), 0u);
  service->send(json{{"type", "chat-stream"}});  // dropped while idle
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.attempts(), 0u);

  set("bind_until", std::to_string(relay_now_ms() + 60000));
  service->request_reconnect();
  ASSERT_TRUE(relay.wait_hellos(1));
  EXPECT_EQ(relay.tokens(), std::vector<std::string>{token});
  EXPECT_TRUE(relay.hello_faults().empty());
}

TEST_F(LinkTest, SwitchedOffOrEmptyTokenKeepsItIdle) {
  for (const char* off : {"false", "TRUE", "1"}) {
    set("relay_url", relay.url());
    bind_phone();
    set("relay_token", "t");
    set("relay_enabled", off);
    start(fast());
    std::this_thread::sleep_for(150ms);
    stop();
    EXPECT_EQ(relay.attempts(), 0u) << off;
  }
  set("relay_enabled", "true");
  set("relay_token", "");
  start(fast());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(relay.attempts(), 0u);
  EXPECT_EQ(get("relay_token"), "");  // a stored empty token is kept
}

TEST_F(LinkTest, BacksOffTwoFourUpToSixtyAndASuccessBringsTwoBack) {
  set("relay_url", relay.url());
  set("relay_token", "secret-token");
  bind_phone();
  relay.set_refuse(true);
  ::testing::internal::CaptureStdout();
  start(fast());
  ASSERT_TRUE(relay.wait_attempts(8, 30s));
  relay.set_refuse(false);
  ASSERT_TRUE(relay.wait_hellos(1, 30s));
  std::this_thread::sleep_for(100ms);
  relay.stop_listening();
  relay.drop_connections();
  std::this_thread::sleep_for(300ms);
  stop();
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> announced;
  std::regex re(R"(Retrying in (\d+s)\.\.\.)");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) announced.push_back((*it)[1]);
  ASSERT_GE(announced.size(), 9u) << out;
  const std::vector<std::string> want = {"2s", "4s", "8s", "16s", "32s", "60s", "60s"};
  EXPECT_EQ(std::vector<std::string>(announced.begin(), announced.begin() + 7), want);
  // After the one good connection the next failure announces 2 s again.
  auto ok = out.find("Connected to cloud relay!");
  ASSERT_NE(ok, std::string::npos);
  std::smatch m;
  std::string after = out.substr(ok);
  ASSERT_TRUE(std::regex_search(after, m, re)) << after;
  EXPECT_EQ(m[1], "2s");
  // The waits between refused attempts grow: each at least the announced delay.
  auto times = relay.attempt_times();
  const int waits_ms[] = {20, 40, 80, 160, 320, 600};
  for (std::size_t i = 0; i + 1 < 7; ++i)
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]).count(), waits_ms[i] - 2)
        << i;
  // The failure text never holds the token or the address.
  EXPECT_NE(out.find("[VR-Relay] Connection failed: "), std::string::npos);
  for (auto at = out.find("Connection failed: "); at != std::string::npos;
       at = out.find("Connection failed: ", at + 1)) {
    auto line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  }
}

TEST_F(LinkTest, ABoundPhoneGetsHelloThenTheSnapshotAndQueuedFramesInOrder) {
  set("relay_url", relay.url());
  set("relay_token", "tok");
  bind_phone();
  start(fast());
  ASSERT_TRUE(relay.wait_hellos(1));
  auto sync = relay.next_text();
  ASSERT_TRUE(sync);
  auto j = json::parse(*sync);
  EXPECT_EQ(j["type"], "sync");
  EXPECT_TRUE(j["data"].contains("tasks"));
  service->send(json{{"type", "chat-stream"}, {"data", {{"b", 1}, {"a", 2}}}});
  service->send(json{{"type", "file_content"}, {"path", "x"}});
  EXPECT_EQ(relay.next_text(), R"({"data":{"a":2,"b":1},"type":"chat-stream"})");
  EXPECT_EQ(relay.next_text(), R"({"path":"x","type":"file_content"})");
}

TEST_F(LinkTest, IgnoresBinaryAndNonJsonFramesStaysUpAndPingsWhenIdle) {
  set("relay_url", relay.url());
  set("relay_token", "tok");
  bind_phone();
  Timeouts t = fast();
  t.ping_idle = 300ms;
  start(t);
  ASSERT_TRUE(relay.wait_hellos(1));
  relay.send_binary(std::string("\x00\x01\x02", 3));
  relay.send_text("not json {");
  // A frame nested past the outside-JSON bound is no frame either.
  relay.send_text("{\"type\":\"action\",\"action\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  relay.ping();
  relay.send(json{{"type", "peer"}});
  relay.send(json{{"type", "action"}, {"action", "zz_unknown"}});
  ASSERT_TRUE(eventually([&] { return handled().size() == 2; }));
  EXPECT_EQ(handled()[0]["type"], "peer");
  EXPECT_EQ(handled()[1]["action"], "zz_unknown");
  // Nothing else in or out: a ping after the idle spell, on the same connection.
  ASSERT_TRUE(relay.wait_pings(2, 10s));
  EXPECT_EQ(relay.connections(), 1u);
  EXPECT_EQ(relay.open_connections(), 1u);
}

TEST_F(LinkTest, ATokenWithAmpersandAndAUrlWithAQueryAreJoinedAsTheyAre) {
  set("relay_url", relay.url() + "?x=1");
  set("relay_token", "a&b");
  bind_phone();
  start(fast());
  ASSERT_TRUE(relay.wait_connections(1));
  EXPECT_EQ(relay.queries(), std::vector<std::string>{"x=1?token=a&b"});
}

TEST_F(LinkTest, TwoReconnectRequestsCloseTwoConnections) {
  set("relay_url", relay.url());
  set("relay_token", "tok");
  bind_phone();
  start(fast());
  ASSERT_TRUE(relay.wait_hellos(1));
  service->request_reconnect();
  service->request_reconnect();
  ASSERT_TRUE(relay.wait_hellos(3));
  EXPECT_TRUE(relay.wait_open(1));
}

// A mission streaming to a phone while the relay is down: the frames are dropped, the
// waits are not cut short, and only a reconnect request ends one.
TEST_F(LinkTest, FramesDuringAnOutageNeitherCutTheWaitNorGrowTheQueue) {
  set("relay_url", relay.url());
  set("relay_token", "tok");
  bind_phone();
  relay.set_refuse(true);
  Timeouts t = fast();
  t.backoff_first = 400ms;
  t.backoff_max = 400ms;
  start(t);
  ASSERT_TRUE(relay.wait_attempts(1));
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> streaming{true};
  std::thread mission([&] {
    while (streaming) {
      service->send(json{{"type", "chat-stream"}, {"data", {{"token", "x"}}}});
      std::this_thread::sleep_for(100us);
    }
  });
  std::this_thread::sleep_for(1200ms);
  streaming = false;
  mission.join();
  const auto spent = std::chrono::steady_clock::now() - began;
  // One attempt per 400 ms at most, whatever streamed meanwhile.
  const auto most = 2 + std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() / 400;
  EXPECT_LE(relay.attempts(), static_cast<std::size_t>(most));
  EXPECT_LE(service->queue().size(), 1024u);

  // A reconnect request does cut the wait.
  t.backoff_first = 20s;
  stop();
  const auto before = relay.attempts();
  start(t);
  ASSERT_TRUE(relay.wait_attempts(before + 1));
  std::this_thread::sleep_for(100ms);
  service->request_reconnect();
  EXPECT_TRUE(relay.wait_attempts(before + 2, 5s));
}

TEST_F(LinkTest, ThreeQuickClosesInARowBringTheBackOffBack) {
  set("relay_url", relay.url());
  set("relay_token", "tok");
  bind_phone();
  relay.set_close_after_hello(true);
  Timeouts t = fast();
  t.quick_close = 1000ms;
  t.backoff_first = 300ms;
  start(t);
  ASSERT_TRUE(relay.wait_hellos(3));
  std::this_thread::sleep_for(150ms);
  // The third quick close is followed by a wait, not a fourth dial at once.
  EXPECT_EQ(relay.attempts(), 3u);
  ASSERT_TRUE(relay.wait_attempts(4, 5s));
}

// A bound phone whose first snapshot (a task with a 12 MiB message) is far larger than
// the sockets' buffers.
class LargeSnapshotTest : public LinkTest {
 public:
  static constexpr std::size_t kContent = std::size_t{12} << 20;
  LargeSnapshotTest() {
    set("relay_url", relay.url());
    set("relay_token", "tok");
    bind_phone();
    exec("INSERT INTO conversations (id, title) VALUES ('c-big', 't')");
    exec("INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('big', 'c-big', 'g', 'idle')");
    exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c-big', 'user', hex(zeroblob(" +
         std::to_string(kContent / 2) + ")))");
  }
};

// Read slowly, it takes several send limits to deliver, but it moves all along.
TEST_F(LargeSnapshotTest, ArrivesWholeOverASlowRelayWithoutARedial) {
  // Some 6 s to read; the kernel wakes the sender a burst at a time, well within 2 s.
  relay.set_read_rate(std::size_t{2} << 20);
  Timeouts t = fast();
  t.write = 2000ms;
  start(t);
  auto sync = relay.next_of_type("sync", 120s);
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["data"]["tasks"][0]["messages"][0]["content"].get_ref<const std::string&>().size(), kContent);
  EXPECT_EQ(relay.attempts(), 1u);
}

// Not read at all, the send is cut after the limit, and each new dial waits a growing
// back-off first instead of repeating the stall in a loop.
TEST_F(LargeSnapshotTest, ARelayThatStopsReadingIsDroppedAndDialledAgainAfterABackOff) {
  relay.set_read_rate(0);
  Timeouts t = fast();
  t.write = 500ms;
  t.backoff_first = 1500ms;
  t.backoff_max = 60s;
  start(t);
  ASSERT_TRUE(relay.wait_attempts(3, 60s));
  const auto at = relay.attempt_times();
  EXPECT_GE(at[1] - at[0], t.write + t.backoff_first);
  EXPECT_GE(at[2] - at[1], t.write + 2 * t.backoff_first);
}

// The binding road as a new user takes it, with the test playing the phone on the relay.
TEST_F(LinkTest, BindingAPhoneFromSettingsToUnbind) {
  FakeAccounts accounts;
  endpoints->account_api_base = accounts.base();
  accounts.answer("desk-token", account_user("acct-1", "desk"));
  accounts.answer("phone-token", account_user("acct-1", "ann"));
  handler = [this](RelayService& a, const json& f) {
    const auto type = f.value("type", "");
    const auto action = f.value("action", "");
    if (type == "action" && action == "bind_request")
      relay_handle_bind_request(a, f);
    else if (type == "action" && action == "bind_confirm")
      relay_handle_bind_confirm(a, f);
    else if (type == "request_sync" && is_phone_bound(*db))
      if (auto s = relay_handle_request(a)) a.send(std::move(*s));
  };
  start(fast());
  ASSERT_TRUE(dispatcher.call("save_relay_settings", {{"url", relay.url()}, {"enabled", true}}));
  set("token", "desk-token");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.attempts(), 0u);  // nothing bound, no window

  auto bind = dispatcher.call("begin_phone_bind");
  ASSERT_TRUE(bind) << bind.error();
  const auto window_token = json::parse(bind->dump())["token"].get<std::string>();
  EXPECT_TRUE(testing::is_lower_hex(window_token, 32));
  ASSERT_TRUE(relay.wait_hellos(1));
  EXPECT_EQ(relay.tokens().back(), window_token);

  // An unbound phone's sync request gets nothing.
  relay.send(json{{"type", "request_sync"}});
  relay.send(json{{"type", "action"},
                  {"action", "bind_request"},
                  {"device_id", "dev-1"},
                  {"access_token", "phone-token"},
                  {"name", "Ann"}});
  auto ok = relay.next_text();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"type":"bind_ok"})");
  relay.send(json{{"type", "action"}, {"action", "bind_confirm"}, {"device_id", "dev-1"}});
  ASSERT_TRUE(relay.wait_hellos(2));
  EXPECT_EQ(relay.tokens().back(), hash::sha256_hex("phone-token:dev-1"));
  auto sync = relay.next_of_type("sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["data"]["hosted"]["text"], true);
  ASSERT_EQ(events_named("phone-bound").size(), 1u);
  EXPECT_EQ(events_named("phone-bound")[0].second, (json{{"username", "ann"}, {"name", "Ann"}}));

  auto status = json::parse(dispatcher.call("get_pairing_status")->dump());
  EXPECT_EQ(status["bound"], true);
  EXPECT_EQ(status["device_name"], "Ann");
  EXPECT_EQ(status["username"], "ann");
  EXPECT_EQ(status["relay_token"], "");

  relay.send(json{{"type", "request_sync"}});
  EXPECT_TRUE(relay.next_of_type("sync"));

  ASSERT_TRUE(dispatcher.call("unbind_phone"));
  EXPECT_TRUE(testing::is_lower_hex(get("relay_token"), 48));
  ASSERT_TRUE(relay.wait_open(0));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay.connections(), 2u);  // idle again: no phone, no window
}

}  // namespace
}  // namespace varnel::relay
