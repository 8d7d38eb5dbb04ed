/*
 * Exercises phone binding from both ends: dispatcher commands open, end and report a binding
 * window, and handshake handlers take the phone's frames while it is open. A request is checked
 * against a fake account service, first with the phone's token and then with the desktop's, and
 * stays pending until a confirm names the same device. Results are read from stored settings,
 * emitted events and the service's queue. That queue carries frames and reconnect requests
 * together and reading it consumes them, so the order of checks within a test matters. Smaller
 * tests cover endpoint overrides, phone names and the derived token.
 */
#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "relay/binding.hpp"
#include "relay/handshake.hpp"
#include "relay_fixture.hpp"
#include "relay_queue.hpp"
#include "support/relay/fake_relay.hpp"
#include "support/wait.hpp"

namespace varnel::relay {
namespace {

using namespace std::chrono_literals;
using varnel::testing::relay_fake::account_user;
using varnel::testing::relay_fake::AccountReply;
using varnel::testing::relay_fake::FakeAccounts;

// Pops without waiting and throws away frames that stand before the first reconnect request. A
// true result uses up that one request and leaves whatever follows it; a false result means the
// queue has been emptied.
bool took_reconnect(RelayQueue& q) {
  while (auto c = q.pop_for(0ms))
    if (c->is_reconnect()) return true;
  return false;
}

class BindingTest : public testing::RelayTest {
 public:
  // The base class has to build the service first, because q refers to the queue that belongs to
  // it.
  explicit BindingTest(const Timeouts& limits = {}) : RelayTest(limits), q(testing::test_queue(*service)) {}
  RelayQueue& q;
};

TEST_F(BindingTest, SignedOutOrSwitchedOffOpensNoWindowAndWritesNothing) {
  auto r = dispatcher.call("begin_phone_bind");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "先在这台电脑上登录 VR 账户");
  // has() checks for the stored key itself, so the refusal must come before a token or an end time
  // is written.
  EXPECT_FALSE(has("relay_token"));
  EXPECT_FALSE(has("bind_until"));
  set("token", "desk");
  set("relay_enabled", "false");
  r = dispatcher.call("begin_phone_bind");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "先把手机连接打开");
  EXPECT_FALSE(has("bind_id"));
  EXPECT_FALSE(took_reconnect(q));
  set("relay_enabled", "no");
  // Opening a window is refused for "false" but not for "no". The pairing status reads the same
  // setting differently: it reports a stored "1" as not enabled.
  EXPECT_TRUE(dispatcher.call("begin_phone_bind"));
}

TEST_F(BindingTest, AWindowGetsARandomTokenForTwoMinutesAndKeepsTheTokenFromBeforeTheFirst) {
  set("token", "desk");
  set("relay_token", "before");
  // The clock is read before the call and again after it, so the expiry is bracketed: at least the
  // earlier reading plus 120000 ms and at most the later one plus 120000 ms, however long the call
  // takes.
  const auto now = relay_now_ms();
  auto r = dispatcher.call("begin_phone_bind");
  ASSERT_TRUE(r) << r.error();
  const auto first = json::parse(r->dump());
  EXPECT_TRUE(testing::is_lower_hex(first["token"], 32)) << first;
  EXPECT_GE(first["expires"].get<std::uint64_t>(), now + 120000);
  EXPECT_LE(first["expires"].get<std::uint64_t>(), relay_now_ms() + 120000);
  EXPECT_EQ(first["url"], endpoints->relay_url);
  EXPECT_EQ(json(get("relay_token")), first["token"]);
  EXPECT_EQ(get("bind_prev"), "before");
  EXPECT_TRUE(testing::is_lower_hex(get("bind_id"), 16));
  EXPECT_TRUE(took_reconnect(q));
  // Kept now because the next window overwrites bind_id, and the expiry of the first window is
  // played later with this id.
  const auto first_id = get("bind_id");

  set("relay_url", "ws://127.0.0.1:9/relay/p2p");
  auto second = json::parse(dispatcher.call("begin_phone_bind")->dump());
  EXPECT_TRUE(took_reconnect(q));
  EXPECT_NE(second["token"], first["token"]);
  EXPECT_EQ(second["url"], "ws://127.0.0.1:9/relay/p2p");
  // The second window opens while relay_token holds the first window's token. Saving that one
  // would make a temporary token come back at the end, so bind_prev has to stay "before".
  EXPECT_EQ(get("bind_prev"), "before");
  EXPECT_NE(get("bind_id"), first_id);

  // The first window's end finds a newer window and leaves it alone; the second's brings
  // back the token from before the first.
  expire_phone_bind(*service, first_id);
  // The id passed in no longer matches the stored bind_id, so the call changes no token and asks
  // for no reconnect.
  EXPECT_EQ(json(get("relay_token")), second["token"]);
  EXPECT_FALSE(took_reconnect(q));
  expire_phone_bind(*service, get("bind_id"));
  EXPECT_EQ(get("relay_token"), "before");
  EXPECT_EQ(get("bind_until"), "0");
  EXPECT_EQ(get("bind_id"), "");
  EXPECT_TRUE(took_reconnect(q));
}

TEST_F(BindingTest, AnEmptyStoredUrlAnswersTheDefaultEndpoint) {
  set("token", "desk");
  set("relay_url", "");
  // An empty stored address counts as unset here, while get_pairing_status reports it as the empty
  // string it is.
  auto r = json::parse(dispatcher.call("begin_phone_bind")->dump());
  EXPECT_EQ(r["url"], endpoints->relay_url);
}

TEST_F(BindingTest, AWindowLeftOpenByAnEarlierRunIsExpiredAtTheLinkStart) {
  set("relay_token", "window-token");
  set("bind_prev", "bound-token");
  set("bind_id", "abcd");
  set("bind_until", std::to_string(relay_now_ms() - 1));
  bind_phone();
  set("bind_until", std::to_string(relay_now_ms() - 1));
  // The stored end is already 1 ms or more in the past, so the window is closed within this call
  // and the checks need no wait.
  restore_expired_binding_window(*service, Timeouts{});
  EXPECT_EQ(get("relay_token"), "bound-token");
  EXPECT_EQ(get("bind_until"), "0");
  EXPECT_EQ(get("bind_id"), "");
  // Expiry takes back the window's token only; a phone bound before the window opened stays bound.
  EXPECT_TRUE(is_phone_bound(*db));
}

TEST_F(BindingTest, AWindowStillOpenAtTheLinkStartEndsOnTime) {
  set("relay_token", "window-token");
  set("bind_prev", "old");
  set("bind_id", "abcd");
  set("bind_until", std::to_string(relay_now_ms() + 200));
  restore_expired_binding_window(*service, Timeouts{});
  EXPECT_EQ(get("relay_token"), "window-token");
  // The window has about 200 ms left when it is restored, so 600 ms leaves some 400 ms for the
  // waiting task to run late.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(get("relay_token"), "old");
  EXPECT_EQ(get("bind_id"), "");
}

TEST_F(BindingTest, UnbindForgetsThePhoneAndReplacesTheToken) {
  bind_phone();
  set("phone_user_id", "u");
  set("phone_username", "n");
  set("phone_device_name", "d");
  set("relay_token", "old");
  set("bind_prev", "p");
  auto r = dispatcher.call("unbind_phone");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  for (const char* k :
       {"phone_device_id", "phone_user_id", "phone_username", "phone_device_name", "bind_id", "bind_prev"})
    EXPECT_EQ(get(k), "") << k;
  EXPECT_EQ(get("bind_until"), "0");
  // Unbinding makes a fresh token of 48 hex digits. It does not bring back bind_prev as an expiry
  // does, so neither "old" nor "p" can remain.
  EXPECT_TRUE(testing::is_lower_hex(get("relay_token"), 48));
  EXPECT_TRUE(took_reconnect(q));
}

TEST_F(BindingTest, APoisonedLockAnswersBusyAndWritesNothing) {
  set("token", "desk");
  // With the lock poisoned, the two binding commands answer with their own busy text, while the
  // status and settings commands pass on the plain lock error.
  db->poison_for_test();
  for (const char* c : {"begin_phone_bind", "unbind_phone"}) {
    auto r = dispatcher.call(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "电脑这会儿忙") << c;
  }
  auto s = dispatcher.call("get_pairing_status");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "DB Lock failed");
  auto w = dispatcher.call("save_relay_settings", {{"url", "x"}, {"enabled", true}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "DB Lock failed");
  EXPECT_FALSE(took_reconnect(q));
}

TEST_F(BindingTest, SettingsAndPairingStatusAsTheSettingsScreenSeesThem) {
  auto st = json::parse(dispatcher.call("get_pairing_status")->dump());
  // The whole object is compared, so an added or missing key fails too. With nothing stored, the
  // relay counts as enabled and the address is the default endpoint.
  EXPECT_EQ(st, (json{{"bind_until", 0},
                      {"bound", false},
                      {"device_name", ""},
                      {"enabled", true},
                      {"relay_token", ""},
                      {"relay_url", endpoints->relay_url},
                      {"username", ""}}));

  ASSERT_TRUE(dispatcher.call("save_relay_settings", {{"url", ""}, {"enabled", false}}));
  EXPECT_TRUE(took_reconnect(q));
  EXPECT_EQ(get("relay_enabled"), "false");
  st = json::parse(dispatcher.call("get_pairing_status")->dump());
  EXPECT_EQ(st["relay_url"], "");
  EXPECT_EQ(st["enabled"], false);

  set("relay_enabled", "1");
  set("relay_token", "tok");
  set("phone_device_id", "dev");
  set("phone_device_name", "Pad");
  set("phone_username", "ann");
  st = json::parse(dispatcher.call("get_pairing_status")->dump());
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["relay_token"], "");  // outside a window
  EXPECT_EQ(st["bound"], true);
  EXPECT_EQ(st["device_name"], "Pad");
  EXPECT_EQ(st["username"], "ann");
  // The end time is stored with a leading plus sign, and the status must still read it as the
  // plain number. A minute ahead keeps the window open for the checks, which is what makes
  // relay_token visible.
  const auto until = relay_now_ms() + 60000;
  set("bind_until", "+" + std::to_string(until));
  st = json::parse(dispatcher.call("get_pairing_status")->dump());
  EXPECT_EQ(st["relay_token"], "tok");
  EXPECT_EQ(st["bind_until"], until);
  EXPECT_EQ(st["bound"], true);

  // The enabled flag is left out, and the command refuses instead of assuming a value for it.
  auto bad = dispatcher.call("save_relay_settings", {{"url", "x"}});
  ASSERT_FALSE(bad);
  auto g = dispatcher.call("generate_pairing_token");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "手机要在设置里点绑定，不再用长期二维码");
}

// Plain ws and http are accepted for a loopback host only, wss and https for other hosts too. A
// scheme of the wrong kind, such as https for the relay, falls back to the default.
TEST(RelayEndpoints, OverridesFollowTheLoopbackRuleAndDefaultsStay) {
  const platform::ServiceEndpoints defaults;
  EXPECT_TRUE(defaults.relay_url.starts_with("wss://"));
  EXPECT_TRUE(defaults.relay_url.ends_with("/relay/p2p"));
  EXPECT_TRUE(defaults.account_api_base.starts_with("https://"));
  struct Case {
    const char *relay, *account;
    std::string want_relay, want_account;
  } cases[] = {
      {"ws://127.0.0.1:5000/relay/p2p", "http://127.0.0.1:6000", "ws://127.0.0.1:5000/relay/p2p",
       "http://127.0.0.1:6000"},
      {"wss://relay.example.org/p2p", "https://acct.example.org/", "wss://relay.example.org/p2p",
       "https://acct.example.org"},
      {"ws://relay.example.org/p2p", "http://acct.example.org", defaults.relay_url, defaults.account_api_base},
      {"https://relay.example.org", "wss://acct.example.org", defaults.relay_url, defaults.account_api_base},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The lookup is passed in, so the process environment is not touched, and nullptr stands for a
    // variable that is not set.
    auto e = platform::endpoints_from_env([&](const char* name) -> const char* {
      if (std::string_view(name) == "VR_RELAY_URL") return c.relay;
      if (std::string_view(name) == "VR_ACCOUNT_API_BASE") return c.account;
      return nullptr;
    });
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.relay_url, c.want_relay) << c.relay;
    EXPECT_EQ(e.account_api_base, c.want_account) << c.account;
    // A refused value is named by its variable, never shown.
    EXPECT_EQ(err.find("example.org"), std::string::npos) << err;
  }
}

TEST(PhoneName, IsTrimmedOneLineAndAtMostFortyCharacters) {
  // Each of these characters takes three bytes in UTF-8, so fifty make 150 bytes and the expected
  // forty make 120. A limit counted in bytes would give a different result.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "机";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "机";
  struct Case {
    std::string in, want;
  } cases[] = {{"  Pixel 8 ", "Pixel 8"}, {"\n  ", "手机"}, {"", "手机"}, {"a\r\nb", "a  b"}, {fifty, forty}};
  // Every line break character becomes one space, so "\r\n" leaves two between a and b. A name
  // with nothing left after trimming gets the default.
  for (const auto& c : cases) EXPECT_EQ(sanitize_phone_name(c.in), c.want) << c.in;
}

TEST(PairToken, IsTheDigestOfTokenAndDevice) {
  const auto t = relay_pair_token("acc", "dev");
  // The input is the access token, a colon and the device id. The result depends on nothing else,
  // so whoever holds both values can work it out again.
  EXPECT_EQ(t, hash::sha256_hex("acc:dev"));
  EXPECT_TRUE(testing::is_lower_hex(t, 64));
  EXPECT_EQ(relay_pair_token("acc", "dev"), t);
  EXPECT_NE(relay_pair_token("acc", "dev2"), t);
}

// The handshake against the fake account service, with the window open.
class HandshakeTest : public BindingTest {
 public:
  // The limits go to the base constructor before this object's members exist, which is why
  // shortened() is static. The window is opened by writing its end time directly, so no reconnect
  // is queued and no expiry starts waiting. Both tokens lead to acct-1, the match a successful
  // bind needs.
  HandshakeTest() : BindingTest(shortened()) {
    endpoints->account_api_base = accounts.base();
    set("token", "desk-token");
    set("bind_until", std::to_string(relay_now_ms() + 60000));
    accounts.answer("desk-token", account_user("acct-1", "desk"));
    accounts.answer("phone-token", account_user("acct-1", "ann"));
  }
  json request(const std::string& device = "dev-1", const std::string& token = "phone-token",
               const std::string& name = "Ann's phone") {
    return {
        {"type", "action"}, {"action", "bind_request"}, {"device_id", device}, {"access_token", token}, {"name", name}};
  }
  // Reconnect requests do not count as frames: after a window was opened by command, this still
  // returns the bind_ok queued behind its reconnect.
  std::optional<json> reply() { return testing::next_frame(q, 5s); }
  static Timeouts shortened() {
    Timeouts t;
    t.limit = 1500ms;  // the 8 s limit, shortened
    return t;
  }
  FakeAccounts accounts;
};

TEST_F(HandshakeTest, RefusalsWithTheirReasons) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    json frame;
    const char* reason;
    // Shows how far the handler got: 0 means refused before the account service was asked, 1 that
    // the phone's check failed and the desktop's was not tried, 2 that both were made.
    std::size_t calls;
  };
  const auto s = [](const char* t) { return std::string(t); };
  std::vector<Case> cases = {
      {"window closed", [&] { set("bind_until", "0"); }, request(), "绑定码已经关掉", 0},
      {"blank device", [] {}, request("  "), "先登录 VR 账户", 0},
      {"blank access token", [] {}, request("dev", " "), "先登录 VR 账户", 0},
      {"desktop signed out", [&] { set("token", ""); }, request(), "先在这台电脑上登录 VR 账户", 0},
      {"phone 401",
       [&] {
         accounts.answer("phone-token", {401, "{}", {}});
       },
       request(), "手机登录过期了，重新登录一次", 1},
      {"numeric id",
       [&] {
         // The answer is a 200 with valid JSON, but the id is a number. Only a string id is
         // accepted, so this counts as a failed phone check.
         accounts.answer("phone-token", {200, R"({"id":42,"username":"x"})", {}});
       },
       request(), "手机登录过期了，重新登录一次", 1},
      {"non-JSON",
       [&] {
         accounts.answer("phone-token", {200, "<html>", {}});
       },
       request(), "手机登录过期了，重新登录一次", 1},
      {"past the limit",
       [&] {
         // The body is a good one, so only the 5 s delay against the 1.5 s limit can cause the
         // refusal.
         accounts.answer("phone-token", {200, account_user("acct-1", "a").body, 5s});
       },
       request(), "手机登录过期了，重新登录一次", 1},
      {"desktop expired",
       [&] {
         accounts.answer("desk-token", {401, "{}", {}});
       },
       request(), "电脑上的登录过期了，重新登录一次", 2},
      {"another account", [&] { accounts.answer("phone-token", account_user("acct-2", "bob")); }, request(),
       "这不是电脑上登录的账户", 2},
  };
  // Each row changes the settings or the fake's answers, so the good state is put back before
  // arrange() breaks one thing.
  for (auto& c : cases) {
    set("token", "desk-token");
    set("bind_until", std::to_string(relay_now_ms() + 60000));
    accounts.answer("desk-token", account_user("acct-1", "desk"));
    accounts.answer("phone-token", account_user("acct-1", "ann"));
    c.arrange();
    // The fake keeps a running total over all rows, so only the difference belongs to this one.
    const auto before = accounts.calls();
    relay_handle_bind_request(*service, c.frame);
    auto r = reply();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, (json{{"type", "bind_rejected"}, {"reason", s(c.reason)}})) << c.what;
    EXPECT_EQ(accounts.calls() - before, c.calls) << c.what;
    EXPECT_EQ(get("phone_device_id"), "") << c.what;
  }
  // The phone's failed check never sends the desktop's token anywhere.
  for (const auto& a : accounts.authorizations())
    EXPECT_TRUE(a == "Bearer phone-token" || a == "Bearer desk-token") << a;
  // The window is still open here, but no refused request was left pending, so the confirm gets
  // the same reason as for a closed window.
  relay_handle_bind_confirm(*service, {{"device_id", "dev-1"}});
  EXPECT_EQ(reply(), (json{{"type", "bind_rejected"}, {"reason", "绑定码已经关掉"}}));
}

TEST_F(HandshakeTest, RequestThenConfirmBindsThePhoneWithItsOwnToken) {
  // The padded values show that device id, token and name are trimmed: the calls below are counted
  // under the bare token, and "dev-1" in the confirm matches.
  relay_handle_bind_request(*service, request(" dev-1 ", " phone-token ", "\nAnn\n"));
  EXPECT_EQ(reply(), (json{{"type", "bind_ok"}}));
  EXPECT_EQ(accounts.calls_with("phone-token"), 1u);
  EXPECT_EQ(accounts.calls_with("desk-token"), 1u);
  // An accepted request alone does not move the link to another token; the reconnect comes with
  // the confirm.
  EXPECT_FALSE(took_reconnect(q));
  relay_handle_bind_confirm(*service, {{"type", "action"}, {"action", "bind_confirm"}, {"device_id", "dev-1"}});
  EXPECT_TRUE(took_reconnect(q));
  EXPECT_EQ(get("phone_device_id"), "dev-1");
  EXPECT_EQ(get("phone_user_id"), "acct-1");
  EXPECT_EQ(get("phone_username"), "ann");
  EXPECT_EQ(get("phone_device_name"), "Ann");
  EXPECT_EQ(get("relay_token"), hash::sha256_hex("phone-token:dev-1"));
  EXPECT_EQ(get("bind_until"), "0");
  EXPECT_TRUE(is_phone_bound(*db));
  auto ev = events_named("phone-bound");
  ASSERT_EQ(ev.size(), 1u);
  // The username comes from the account service's answer, the name from the phone's own request.
  EXPECT_EQ(ev[0].second, (json{{"username", "ann"}, {"name", "Ann"}}));
}

TEST_F(HandshakeTest, AConfirmFromAnotherDeviceUsesTheRequestUp) {
  relay_handle_bind_request(*service, request());
  EXPECT_EQ(reply(), (json{{"type", "bind_ok"}}));
  relay_handle_bind_confirm(*service, {{"device_id", "dev-2"}});
  EXPECT_EQ(reply(), (json{{"type", "bind_rejected"}, {"reason", "没有对上这台手机"}}));
  // This is the device that asked, and the window is still open, but the wrong confirm before it
  // has already used up the pending request.
  relay_handle_bind_confirm(*service, {{"device_id", "dev-1"}});
  EXPECT_EQ(reply(), (json{{"type", "bind_rejected"}, {"reason", "绑定码已经关掉"}}));
  EXPECT_EQ(get("phone_device_id"), "");
}

// A window's expiry holds the service and the app's state while it waits: a window that
// ends before its time (a newer window, a confirmed bind, an unbind) ends its wait too.
// The waits are counted by what holds this test's service, so no other task counts.
TEST_F(HandshakeTest, AWindowThatEndsBeforeItsTimeLeavesNoExpiryWaiting) {
  // The count includes the fixture's own references; each waiting expiry adds one to it.
  const long base = service.use_count();
  const auto held_by = [&](long waits) {
    // A cancelled wait lets go of the service on its own task a little later, so the count is
    // polled instead of read once.
    return varnel::testing::eventually([&] { return service.use_count() == base + waits; });
  };
  struct Case {
    const char* what;
    std::function<void()> end;
    long left;  // the expiries still waiting after it
  };
  const std::vector<Case> cases = {
      {"a newer window", [&] { ASSERT_TRUE(begin_phone_bind(*service)); }, 1},
      {"an unbind", [&] { ASSERT_TRUE(unbind_phone(*service)); }, 0},
      {"a confirmed bind",
       [&] {
         relay_handle_bind_request(*service, request());
         EXPECT_EQ(reply(), (json{{"type", "bind_ok"}}));
         relay_handle_bind_confirm(*service, {{"device_id", "dev-1"}});
         EXPECT_EQ(get("phone_device_id"), "dev-1");
       },
       0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(begin_phone_bind(*service)) << c.what;
    ASSERT_TRUE(held_by(1)) << c.what;
    c.end();
    EXPECT_TRUE(held_by(c.left)) << c.what << ": " << service.use_count() - base << " waiting";
    // Ends the wait that the newer window leaves behind, so the next row starts from the base
    // count again.
    service->end_bind_expiry();
    ASSERT_TRUE(held_by(0)) << c.what;
  }
}

TEST_F(HandshakeTest, AWindowThatEndsEmptiesThePendingRequest) {
  relay_handle_bind_request(*service, request());
  EXPECT_EQ(reply(), (json{{"type", "bind_ok"}}));
  // A window that ended (begin, unbind or expiry) empties the request.
  service->clear_pending_bind();
  // bind_until was not touched and still lies ahead, so the refusal comes from the emptied request
  // and not from a closed window.
  relay_handle_bind_confirm(*service, {{"device_id", "dev-1"}});
  EXPECT_EQ(reply(), (json{{"type", "bind_rejected"}, {"reason", "绑定码已经关掉"}}));
}

}  // namespace
}  // namespace varnel::relay
