/*
 * Exercises the companion's socket listener end to end against a fake server. Each test scripts
 * the HTTP and socket behaviour, issues the start call, then checks emitted events, inbox rows,
 * recorded requests or log text. Events arrive asynchronously, so a test waits on one before
 * reading the state that should accompany it. Server behaviour has to be set before the start,
 * push or disconnect that will meet it.
 */
#include <gmock/gmock.h>

#include "companion_fixture.hpp"

namespace varnel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SocketTest : public CompanionTest {
 public:
  void route_inbox(const json& tasks) {
    fake.route("GET", "/tasks/assigned", json_reply({{"tasks", tasks}}));
    fake.route("POST", "/tasks/ack", json_reply({{"ok", true}}), HeaderRule::AuthOnly);
  }
  // Success here means only that the command was accepted and returned null; a missing key or
  // failed connection shows up as a tm-ws-status event instead. A failed ASSERT leaves this helper
  // but not the calling test.
  void start() {
    auto r = call("tm_start_ws");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
};

// The device_id here is dev-1, while the configuration log line checked below shows dev-7, so the
// two values are not interchangeable.
const json kConnected = {{"client_id", "client-1"}, {"connected", true}, {"device_id", "dev-1"}};

TEST_F(SocketTest, DispatchUpdateAndRevokeRoad) {
  configure();
  route_inbox(json::array({{{"task_id", "t1"}, {"goal", "Write it"}, {"status", "pending"}}}));
  start();
  ASSERT_TRUE(wait_event("tm-ws-status", kConnected));
  // The key travels percent-encoded as a query value.
  EXPECT_EQ(fake.ws_queries().at(0), "api_key=key-Secret%2B%2F%3D42&type=device");

  fake.push(
      {{"channel", "task_dispatch"},
       {"event", "new_task"},
       {"data", {{"task_id", "t1"}, {"goal", "Write it"}, {"room", {{"push_to_vr", "true"}, {"members", {1}}}}}}});
  // The checks that follow read without waiting, so they rely on the dispatch event, the ack and
  // the row being in place once this result arrives.
  ASSERT_TRUE(wait_event("tm-inbox-update", json({{"action", "reconcile"},
                                                  {"result", {{"api_count", 1}, {"pruned", 0}, {"synced", 1}}}})));
  // The record's own member order reaches the front end.
  auto dispatched = event_texts("tm-task-dispatched");
  ASSERT_EQ(dispatched.size(), 1u);
  // The pushed push_to_vr is the string "true", not a boolean, and comes out as room_push false.
  // Absent fields get defaults, such as priority "normal" and from_user "Manager".
  EXPECT_EQ(
      dispatched[0],
      R"({"task_id":"t1","goal":"Write it","priority":"normal","from_user":"Manager","from_role":"","acceptance_criteria":"","project_id":"","project_name":"","room_push":false,"room_members":[1]})");
  EXPECT_EQ(events("tm-inbox-update").at(0), json({{"action", "new_task"}, {"hint", "reconciling"}}));
  auto acks = fake.requests_to("/tasks/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].json_body(), json({{"device_id", kDevice}, {"status", "accepted"}, {"task_id", "t1"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_inbox WHERE remote_task_id = 't1'"), 1);
  // Later events and message rows refer to the local id, not to the remote t1.
  std::string inbox_id = text("SELECT id FROM tm_inbox WHERE remote_task_id = 't1'");

  fake.push(
      {{"channel", "task_dispatch"},
       {"event", "task_update"},
       {"data",
        {{"task_id", "t1"}, {"update_type", "goal_change"}, {"content", "Write it twice"}, {"from_user", "Ann"}}}});
  ASSERT_TRUE(wait_event("tm-inbox-update",
                         json({{"action", "task_update"}, {"inbox_id", inbox_id}, {"update_type", "goal_change"}})));
  EXPECT_EQ(text("SELECT goal FROM tm_inbox WHERE id = '" + inbox_id + "'"), "Write it twice");
  EXPECT_EQ(text("SELECT sender || '|' || msg_type FROM tm_inbox_messages WHERE inbox_id = '" + inbox_id + "'"),
            "tm:Ann|goal_change");

  // Malformed, binary and unknown frames are passed over; the socket stays.
  fake.push_text("{not json");
  fake.push_binary("\x01\x02");
  fake.push({{"data", 1}});
  // This valid frame follows the bad ones on the same socket, so its event proves the listener got
  // past them.
  fake.push({{"channel", "intelligence"}, {"event", "insight"}, {"data", {{"tip", "x"}}}});
  ASSERT_TRUE(wait_event("tm-intelligence", json({{"tip", "x"}})));

  // The assigned list is emptied before the revoke, so the server no longer offers t1 when the
  // listener handles it.
  route_inbox(json::array());
  fake.push({{"channel", "task_dispatch"}, {"event", "revoked"}, {"data", {{"task_id", "t1"}}}});
  ASSERT_TRUE(wait_event("tm-inbox-update", json({{"action", "revoke"}, {"pruned", 1}, {"task_id", "t1"}})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_inbox"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_inbox_messages"), 0);
  EXPECT_EQ(fake.open_connections(), 1u);
  // A total of one connection rules out a silent reconnect after the bad frames.
  EXPECT_EQ(fake.connections(), 1u);
  // The streamed element is evaluated only on failure, so an empty list is never indexed.
  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];

  listener->stop();
  // The fixture checks that no log line or event holds the key, raw or encoded.
  const std::string& out = logged_out();
  EXPECT_THAT(out, HasSubstr("[VR-WS] config: api_key=********, device_id=dev-7, enabled=true"));
  EXPECT_THAT(out, HasSubstr("[VR-WS] \u2705 WS connected!"));
}

TEST_F(SocketTest, ASecondStartReplacesTheListener) {
  configure();
  route_inbox(json::array());
  start();
  ASSERT_TRUE(fake.wait_open(1));
  start();
  ASSERT_TRUE(fake.wait_connections(2));
  // Two connections made but one open shows that the first listener's socket was closed.
  ASSERT_TRUE(fake.wait_open(1));
  fake.push({{"channel", "task_dispatch"}, {"event", "new_task"}, {"data", {{"task_id", "t9"}}}});
  ASSERT_TRUE(fake.wait_requests("/tasks/assigned", 1));
  // A duplicate ack cannot be waited for, so this pause gives a leftover listener time to send
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake.requests_to("/tasks/ack").size(), 1u);
}

TEST_F(SocketTest, NoWelcomeRetryAndPingOnTheScaledClock) {
  configure();
  fake.set_welcome(false);
  start();
  ASSERT_TRUE(fake.wait_open(1));
  // Silence for the ping wait brings one empty Ping.
  ASSERT_TRUE(fake.wait_pings(1));
  // Closing before any welcome yields the auth message; the same close after a welcome, at the
  // end, yields "Connection closed".
  fake.close_connections();
  ASSERT_TRUE(wait_event("tm-ws-status",
                         json({{"connected", false}, {"error", "No welcome received \u2014 auth may have failed"}})));
  // After the retry wait it connects again.
  ASSERT_TRUE(fake.wait_connections(2));
  fake.set_welcome(true);
  fake.close_connections();
  ASSERT_TRUE(fake.wait_connections(3));
  ASSERT_TRUE(wait_event("tm-ws-status", kConnected));
  fake.close_connections();
  ASSERT_TRUE(wait_event("tm-ws-status", json({{"connected", false}, {"error", "Connection closed"}})));
}

TEST_F(SocketTest, RefusedAndUnconfiguredStarts) {
  start();
  EXPECT_EQ(events("tm-ws-status"),
            std::vector<json>({{{"connected", false}, {"error", "No API key \u2014 register device first"}}}));
  // This gets past the missing-key check but leaves sync disabled, so the second refusal has a
  // different reason.
  configure(false);
  start();
  EXPECT_EQ(events("tm-ws-status").back(),
            json({{"connected", false}, {"error", "TM sync is disabled \u2014 enable in settings"}}));

  configure();
  fake.set_refuse_upgrade(true);
  start();
  // Both earlier refusals remain in the event list and are filtered out; two further errors show
  // that a refused upgrade is retried.
  ASSERT_TRUE(eventually([&] {
    int failures = 0;
    for (auto& e : events("tm-ws-status"))
      if (e.contains("error") && e["error"] != "No API key \u2014 register device first" &&
          e["error"] != "TM sync is disabled \u2014 enable in settings")
        ++failures;
    return failures >= 2;  // one per retry
  }));
  listener->stop();
  const std::string& out = logged_out();
  EXPECT_THAT(out, HasSubstr("[VR-WS] \u274c Connection failed: "));
  EXPECT_THAT(out, Not(HasSubstr(kKey)));
  // Percent-encoding changes the key's punctuation but not its letters, so this fragment also
  // catches an encoded key.
  EXPECT_THAT(out, Not(HasSubstr("Secret")));
}

}  // namespace
}  // namespace varnel::testing
