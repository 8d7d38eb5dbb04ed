// The process's own dispatcher behind a real bridge: the main thread stand-in does not
// hold up the commands and events that need no main thread, and a real mission's
// events reach a WebSocket client in emission order.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/run_app.hpp"
#include "bridge_client.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/events.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
using namespace std::chrono_literals;

namespace {

// Far beyond any answer that does not wait for the main thread, even under the sanitizers.
constexpr auto kNotHeldUp = std::chrono::seconds(30);

class BridgeMissions : public ::testing::Test {
 protected:
  void listen() {
    auto bridge = h.listen_bridge();
    ASSERT_TRUE(bridge) << bridge.error();
    port = bridge->port;
    token = bridge->token;
  }
  MissionHarness h;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(BridgeMissions, ASleepingSyncCommandHoldsUpNeitherGetTasksNorEvents) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  h.dispatcher().sync("test_sleeping_sync", [&](ipc::Call&) -> Result<ojson> {
    entered = true;
    released.wait();
    return ojson("slept");
  });
  listen();
  EventSocket events(port, token);
  auto slow = std::async(std::launch::async, [&] { return post_ipc(port, token, "test_sleeping_sync"); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  auto listed = std::async(std::launch::async, [&] { return post_ipc(port, token, "get_tasks"); });
  auto pushed = std::async(std::launch::async, [&] {
    h.bus().emit("probe", ojson{{"n", 1}});
    return events.next();
  });
  const bool listed_in_time = listed.wait_for(kNotHeldUp) == std::future_status::ready;
  const bool pushed_in_time = pushed.wait_for(kNotHeldUp) == std::future_status::ready;
  release.set_value();  // whatever happened, the main thread is let go
  ASSERT_TRUE(listed_in_time) << "get_tasks waited for the main thread";
  ASSERT_TRUE(pushed_in_time) << "the event push waited for the main thread";
  EXPECT_EQ(json::parse(listed.get().body), json({{"ok", json::array()}}));
  EXPECT_EQ(json::parse(*pushed.get()), json({{"event", "probe"}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(json::parse(slow.get().body), json({{"ok", "slept"}}));
}

bool mission_event(const std::string& name) { return name == "mission-status" || name == "task-update"; }

TEST_F(BridgeMissions, AMissionsStatusEventsReachTheSocketInEmissionOrder) {
  h.server.set_strict(true);
  h.seed_chat_model();
  h.server.script("/v1/chat/completions", tool_turn("call_1", "task_complete", {{"summary", "Said hello."}}));
  listen();
  EventSocket socket(port, token);
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'say hello', 'pending');");
  auto r =
      post_ipc(port, token, "start_mission", json({{"taskId", "t1"}, {"workspaceDir", h.home.path().string()}}).dump());
  ASSERT_EQ(r.status, 200);
  const auto run_id = json::parse(r.body)["ok"]["run_id"];
  // The frame's last emit is the task-update twin of the closing mission-status.
  ASSERT_TRUE(h.events->wait_for(
      "task-update", [](const ojson& p) { return p.size() == 4 && p["status"] != "running"; }, 60s));
  h.bus().emit("test-end", ojson::object());  // after every event of the turn

  std::vector<std::pair<std::string, ojson>> over_socket;
  for (;;) {
    auto m = socket.next();
    ASSERT_TRUE(m) << "the socket closed before the end marker";
    auto doc = ojson::parse(*m);
    const std::string name = doc["event"];
    if (name == "test-end") break;
    if (mission_event(name)) over_socket.emplace_back(name, doc["payload"]);
  }
  std::vector<std::pair<std::string, ojson>> emitted;
  for (const auto& e : h.events->all())
    if (mission_event(e.name)) emitted.emplace_back(e.name, e.payload);
  EXPECT_EQ(over_socket, emitted);

  // The frame's own pairs open and close the sequence: mission-status, then the same
  // payload as task-update.
  ASSERT_GE(over_socket.size(), 4u);
  const ojson started = {{"task_id", "t1"}, {"status", "running"}, {"message", "Turn started."}, {"run_id", run_id}};
  EXPECT_EQ(over_socket[0], std::pair(std::string("mission-status"), started));
  EXPECT_EQ(over_socket[1], std::pair(std::string("task-update"), started));
  const ojson ended = {
      {"task_id", "t1"}, {"status", "idle"}, {"message", "Mission completed. Continue iterating."}, {"run_id", run_id}};
  const auto n = over_socket.size();
  EXPECT_EQ(over_socket[n - 2], std::pair(std::string("mission-status"), ended));
  EXPECT_EQ(over_socket[n - 1], std::pair(std::string("task-update"), ended));
  EXPECT_TRUE(h.server.rejections().empty()) << h.server.rejections().front();
}

}  // namespace
