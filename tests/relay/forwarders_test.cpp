/*
 * Emits application events on the bus and checks which frames the forwarders queue for the phone.
 * Task and decision events are gathered into one snapshot after a wait, while chat text is passed
 * on at once. Neither goes out without a bound phone or while a binding window is open.
 */
#include <gtest/gtest.h>

#include "platform/event_catalogue.hpp"
#include "relay/forwarders.hpp"
#include "relay_fixture.hpp"
#include "relay_queue.hpp"

namespace varnel::relay {
namespace {

using namespace std::chrono_literals;

class ForwardersTest : public testing::RelayTest {
 public:
  ForwardersTest() : q(testing::test_queue(*service)) {
    t.coalesce = 300ms;
    register_phone_forwarders(*service, t);
  }
  // The deadline is fixed at the start, so each frame that arrives shortens the remaining wait and
  // a steady stream cannot prolong it.
  std::vector<json> frames_within(std::chrono::milliseconds d) {
    std::vector<json> out;
    const auto until = std::chrono::steady_clock::now() + d;
    while (auto f = testing::next_frame(
               q, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
      out.push_back(*f);
    return out;
  }
  Timeouts t;
  RelayQueue& q;
};

TEST_F(ForwardersTest, ABurstOfTaskEventsGivesOneSnapshotAfterTheWait) {
  bind_phone();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    bus->emit(platform::events::TaskUpdate{.task_id = "t", .status = "running"});
    // Five pauses of 2 ms spread the burst over several moments yet keep it well inside the 300 ms
    // wait.
    if (i % 10 == 0) std::this_thread::sleep_for(2ms);
  }
  bus->emit("learning-reference", ojson::object());
  bus->emit("decision-resolved", ojson::object());
  auto first = testing::next_frame(q, 5s);
  ASSERT_TRUE(first);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 290ms);
  EXPECT_EQ((*first)["type"], "sync");
  // Twice the coalescing wait, long enough for a second snapshot from the same burst to show up.
  EXPECT_TRUE(frames_within(600ms).empty());
  // A later event starts a new worker and a second snapshot.
  bus->emit("decision-point", ojson::object());
  auto second = testing::next_frame(q, 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["type"], "sync");
}

TEST_F(ForwardersTest, ChatStreamGoesAsItComesAndOnlyToABoundPhone) {
  bus->emit("chat-stream", ojson{{"conversation_id", "c"}, {"token", "a"}});
  bus->emit("task-update", ojson::object());
  EXPECT_TRUE(frames_within(600ms).empty());  // no phone

  bind_phone();
  set("bind_until", std::to_string(relay_now_ms() + 60000));
  bus->emit("chat-stream", ojson{{"token", "a"}});
  bus->emit("task-update", ojson::object());
  EXPECT_TRUE(frames_within(600ms).empty());  // a window is open

  set("bind_until", "0");
  bus->emit("chat-stream", ojson{{"token", "a"}, {"conversation_id", "c"}});
  bus->emit("chat-stream", ojson("just text"));
  bus->emit("chat-stream", ojson(7));
  // Shorter than the 300 ms wait, so these frames cannot have been held back for gathering.
  auto f = frames_within(200ms);
  ASSERT_EQ(f.size(), 3u);
  // The keys come out sorted, although the event was emitted with token first.
  EXPECT_EQ(f[0].dump(), R"({"data":{"conversation_id":"c","token":"a"},"type":"chat-stream"})");
  EXPECT_EQ(f[1]["data"], "just text");
  EXPECT_EQ(f[2]["data"], 7);
}

}  // namespace
}  // namespace varnel::relay
